/*
 * Names and texts for messages: status values by name, USB IDs in hex.
 */
#ifndef ZARV_CLIENT_NAMES_H
#define ZARV_CLIENT_NAMES_H

#include <cstdint>
#include <string>

namespace zarv::client {

const char* saneStatusName(int status);
const char* scanStatusName(int st);
const char* adfStatusName(int st);
// What a command asks, in words ("the scanner search", "the lock"), for messages.
const char* commandName(uint32_t code);

// A USB vendor or product ID as the system writes it: four hex digits.
std::string hex4(int v);

} // namespace zarv::client

#endif
