// Masking of secrets in text that is about to be logged.
//
// Camera credentials travel inside URIs ("rtsp://user:password@host/...")
// that the daemon hands to the media server and that peers echo back in
// their replies. Every line that may carry such a URI goes through
// maskUriCredentials() before it reaches the logger; the text sent to the
// peer itself is never masked.
#ifndef QRVN_NVR_MASK_H
#define QRVN_NVR_MASK_H

#include <string>

// What replaces a secret in a logged text.
extern const char* const kMaskText;  // "****"

// Copy of text in which the password of every "scheme://user:password@"
// authority is replaced by kMaskText. The password runs from the first ":"
// after "://" to the last "@" before the end of the authority (the first
// "/", "?", "#", white space not escaped by a backslash, quote or end of
// text), so an "@" or ":" inside the password is masked with it.
// Authorities without a password, and text without "://", come back
// unchanged. Any thread.
std::string maskUriCredentials(const std::string& text);

#endif  // QRVN_NVR_MASK_H
