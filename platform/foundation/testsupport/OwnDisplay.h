#pragma once
// An X display of the test executable's own: Xvfb, with openbox managing it when asked, so that
// windows get frames, placement and focus as on a desktop and no other test's windows, pointer
// or keyboard meet this one's.

namespace plat::test {

// Call before the application object is made (from an application maker): starts the server and
// the manager, points DISPLAY at the server and Qt at xcb. Both end when this process exits or
// dies. False when either is missing or did not come up; Qt then renders offscreen.
bool startDisplayOfItsOwn(bool withWindowManager = true);

// Whether the executable runs only to list its tests (ctest's discovery), which needs no display.
bool listingTests(int argc, char **argv);

} // namespace plat::test
