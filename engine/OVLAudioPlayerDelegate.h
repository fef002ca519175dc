#pragma once
// Told when a player's playing or paused flag changes (the audio editor updates its controls).
class OVLAudioPlayer;

class OVLAudioPlayerDelegate {
public:
    virtual ~OVLAudioPlayerDelegate() = default;
    // On the thread that changed the flag: the main thread for play, pause, resume and stop,
    // including stops that the output cycle asked for. Optional.
    virtual void playerStatusChanged(OVLAudioPlayer *player) { (void)player; }
};
