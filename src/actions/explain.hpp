// WhatsApp's refusals as texts for the operator. Errors of lookups (group info,
// group list, member list, contacts) are passed on unchanged; the refusals of
// changes and sends go through these. Pure functions.
#pragma once

#include "core/error.hpp"

namespace bw {

// By the seam's code (wa/errors.hpp): Forbidden, the account must be a group
// admin; NotAcceptable, WhatsApp refused the action; TimedOut, the operation
// timed out; any other error unchanged. An error without a code is read by its
// text instead: "403", "not-authorized" or "forbidden"; "406" or
// "not-acceptable"; "timed out" or "context deadline".
Error explainErr(const Error& error);

// A send refused as Forbidden (or, without a code, "403" or "not-authorized"):
// the group may be admins-only or the account was removed; anything else as
// explainErr.
Error explainSend(const Error& error);

}  // namespace bw
