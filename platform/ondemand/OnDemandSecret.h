#pragma once
// The keyring's one shared value: the schema that network passwords are stored under lives in
// libsecret as data, which a forwarder cannot stand in for, so it is asked for by this call.
#include <libsecret/secret.h>

namespace plat::ondemand {

const SecretSchema *secretCompatNetworkSchema();

} // namespace plat::ondemand
