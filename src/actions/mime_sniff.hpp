// Content sniffing: the MIME type of a file from its first bytes, following the
// MIME Sniffing Standard's rules for an unknown type (HTML and XML markers, PDF
// and PostScript, byte-order marks, images, audio and video, fonts, archives,
// then plain text versus binary). Used to label documents sent to WhatsApp.
// Stateless.
#pragma once

#include <string>
#include <string_view>

namespace bw {

// Looks at most at the first 512 bytes; "application/octet-stream" when nothing
// matches and the bytes look binary.
std::string sniffContentType(std::string_view data);

}  // namespace bw
