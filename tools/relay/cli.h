// The quorvale-relay command line: parses the flags, runs the relay (and the
// pool when asked) until SIGINT or SIGTERM.
#pragma once

namespace quorvale::relayserver {

// Returns the process exit status.
int RunRelayCommand(int argc, char** argv);

// Raises the soft open-file limit to the hard one: every pair holds two
// sockets and four pipe ends.
void RaiseFileLimit();

}  // namespace quorvale::relayserver
