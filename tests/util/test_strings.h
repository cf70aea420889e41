// IDs of the string table compiled into the util test executables.
#pragma once

#define IDS_HELLO 101
#define IDS_LONG 102     // 600 characters: "0123456789" sixty times
#define IDS_MISSING 199  // no text under this ID

#define IDS_KEY_FIRST 201    // "A"
#define IDS_KEY_SECOND 202   // "B"
#define IDS_VALUE_NAME 203   // "Named"
#define IDS_SUBKEY_NAME 204  // "Branch"

#define RV_LONG_TEXT_CHARS 600
