/*
 * Clears the process's dumpable flag; a nonzero prctl result gives false.
 */
#include "settings/process_guard.h"

#include <sys/prctl.h>

bool KeepSecretsOutOfDumps() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }
