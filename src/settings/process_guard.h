#pragma once
// Protection of the secrets this process holds in memory (camera and HTTP passwords).

// Makes the process non-dumpable: no core file is written when it crashes, and other
// processes of the same user cannot attach to it or read its memory. Call first thing in
// main(), before any settings are read. False when the kernel refused.
bool KeepSecretsOutOfDumps();
