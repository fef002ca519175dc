#pragma once
// Receives the movie reader's loading messages (the audio file editor implements it).
class OVLMovie;

class OVLMovieDelegate {
public:
    virtual ~OVLMovieDelegate() = default;
    virtual void movieDidBecomePlayable(OVLMovie *movie) { (void)movie; }
    virtual void movieDidFinishLoading(OVLMovie *movie) { (void)movie; }
};
