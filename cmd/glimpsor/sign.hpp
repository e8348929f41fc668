// `glimpsor sign [--key ID] [--expires 1h] URL [option=value ...]`: prints a signed link (path and
// query) to the capture of URL with the options given, signed with a key of GLIMPSOR_SIGNING_KEYS
// (the first one unless --key names another) to expire after --expires (a duration in whole
// seconds, default 1h, at most GLIMPSOR_SIGNING_MAX_AGE). The settings are read from the
// environment, as the service reads them. Values are taken as written, not percent-decoded.
//
// Exit status: 0 with the link on standard output and nothing else; 2 for a command line it
// cannot read, 1 for a request or a setting it refuses, each with one line on standard error that
// never holds a secret.
#pragma once

namespace glimpsor::cmd {

// `args` are the words after "sign".
int SignCmd(int argc, const char* const* args);

}  // namespace glimpsor::cmd
