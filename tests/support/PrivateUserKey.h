// A private HKEY_CURRENT_USER for a test process.
//
// The module's log reads its switch under HKEY_CURRENT_USER on its first
// message, and the log tests switch it on in the one registry the whole run
// shares. A process whose HKEY_CURRENT_USER is a scratch key of its own never
// sees that, so its log stays off (or on only by its own hand) and it needs no
// lock beside the log tests. Child processes still see the shared key.
#pragma once

// Points HKEY_CURRENT_USER of this process at the key
// HKCU\Software\RVSilenceTests\User-<pid> until the process ends, then deletes
// that key. Call it before the first log message of any module in the process.
// False when it could not.
bool UsePrivateUserKey();
