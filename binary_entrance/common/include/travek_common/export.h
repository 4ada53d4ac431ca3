// Marks the symbols that the plug-ins and libquicktask may name in their export lists;
// everything else of the library stays hidden.
#pragma once

#define TRAVEK_COMMON_API __attribute__((visibility("default")))
