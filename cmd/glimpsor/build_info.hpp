// The build identity, fixed when the program is built.
#pragma once

namespace glimpsor::cmd {

extern const char* const Version;    // release, such as "v0.1.0"
extern const char* const CommitID;   // source revision, 40 hexadecimal digits
extern const char* const BuildTime;  // Unix seconds as decimal text

}  // namespace glimpsor::cmd
