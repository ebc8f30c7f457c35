// ardentis: the agent service and its own installer. The first argument is the verb.
#include "ardentis/service/cli.h"

int main(int argc, char** argv) { return ardentis::agentMain(argc, argv); }
