// Settings from the environment: texts (unset and empty alike mean "not given"; numbers in them
// go through vyn_number) and boolean words: "0", "off", "no", "false" mean off and "1", "on",
// "yes", "true" mean on, compared with the whole value and case-sensitive; unset, empty or any
// other value leaves the default.
#pragma once

// -1 for "leave the default", 0 for an off word, 1 for an on word.
int vyn_bool_word(const char* value);
int vyn_env_bool(const char* name);
// The value as a boolean, with `fallback` where the word is not one of the eight.
bool vyn_env_bool_or(const char* name, bool fallback);

// The variable's text; null when it is unset or empty (an empty setting counts as not given).
const char* vyn_env_text(const char* name);
