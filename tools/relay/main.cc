/*
 * Hands the whole command line to RunRelayCommand and exits with the status it returns.
 */
#include "cli.h"

int main(int argc, char** argv) { return quorvale::relayserver::RunRelayCommand(argc, argv); }
