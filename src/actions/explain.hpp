// WhatsApp's refusals as texts for the operator. Errors of lookups (group info,
// group list, member list, contacts) are passed on unchanged; the refusals of
// changes and sends go through these. Pure functions.
#pragma once

#include "core/error.hpp"

namespace bw {

// "403", "not-authorized" or "forbidden": the account must be a group admin;
// "406" or "not-acceptable": WhatsApp refused the action; "timed out" or
// "context deadline": the operation timed out; any other error unchanged.
Error explainErr(const Error& error);

// A send refused with "403" or "not-authorized": the group may be admins-only or
// the account was removed; anything else as explainErr.
Error explainSend(const Error& error);

}  // namespace bw
