#pragma once

#include "protocol/envelope.h"

#include <cstddef>
#include <string>

// Overwriting secrets before their memory goes back to the allocator: freed memory keeps its
// bytes until something else is written there, so a password dropped without this can still be
// read from the process (a debugger, a swap file, another bug) long after its use.
namespace tessaly::protocol {

// Overwrites size bytes at data with zeros; never optimised away, even right before a free.
void wipeBytes(void* data, std::size_t size);

// Overwrites the whole buffer, its spare capacity included, and leaves the string empty.
void wipe(std::string& text);
void wipe(Bytes& bytes);
// Overwrites every string value in the document (member names are kept: they name fields,
// they hold no user data), then empties it.
void wipe(Json& document);

} // namespace tessaly::protocol
