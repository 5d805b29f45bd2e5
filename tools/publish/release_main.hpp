#pragma once
// Command-line entries of trovana-publish's native release commands (argv[1] is the command).

namespace trovana::publish {

extern const char* const kReleaseUsage;  // appended to the tool's usage text

int release_command(int argc, char** argv);
int verify_release_command(int argc, char** argv);

}  // namespace trovana::publish
