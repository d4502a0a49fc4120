#pragma once

#include "json.h"
#include "records.h"

#include <QString>

namespace tessaly {

// What the open vault does with each event its live channel delivers: "name", "entry-add",
// "entry-update", "entry-delete" and "sync"; any other name is ignored. Entry lists are
// replaced by changed copies, entry fields change through their observable values, and a
// "%remove%" url or notes means the empty text.
//
// An event whose data lacks a field its effect needs, or has one of the wrong kind, stops at
// that field: what it changed before stays, the rest is skipped, and the error (naming the
// field, never a value) goes to the diagnostic output. An "entry-add" reads every field
// before it changes anything.
namespace vaultEvents {

// Returns false when the event stopped at a malformed field.
bool apply(Vault& vault, const QString& event, const Json& data);

// The "sync" merge: name, then share, then every entry of the data updates the first local
// entry with its id or, when none has it, is appended. Local entries the data does not
// mention stay. Linear in the number of local and incoming entries.
void sync(Vault& vault, const Json& data);

} // namespace vaultEvents
} // namespace tessaly
