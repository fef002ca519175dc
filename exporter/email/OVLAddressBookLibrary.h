#pragma once
// Whether Evolution Data Server's client library could be opened (on the first call); until it
// answers true nothing of the library may be called.
bool OVLAddressBookLibraryAvailable();
