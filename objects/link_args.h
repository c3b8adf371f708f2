// Argument readers and result makers shared by the script classes of byte
// links (SerialPort, TcpSocket, UDPSocket).
#pragma once

#include <duktape.h>

#include <string>


namespace linkargs {

// Arrays longer than this are refused: no script heap holds such an array
// densely, so only a sparse or forged one gets there.
constexpr size_t kMaxArrayBytes = size_t(1) << 22;

// The elements of the array or typed array at idx as bytes: the low 8 bits
// of each element taken as an integer, 0 for an element that is not a
// number. False for any other value, an empty array or one over
// kMaxArrayBytes elements.
bool byteArray(duk_context* ctx, duk_idx_t idx, std::string* out);

// The string at idx (never a symbol); the engine's TypeError otherwise.
std::string requireText(duk_context* ctx, duk_idx_t idx);

// Received bytes as the script sees them: the text up to the first zero
// byte, a new Uint8Array of every byte, a new Uint16Array over them (native
// byte order, an odd last byte left out).
void pushChunkText(duk_context* ctx, const std::string& bytes);
void pushUint8Array(duk_context* ctx, const std::string& bytes);
void pushUint16Array(duk_context* ctx, const std::string& bytes);

} // namespace linkargs
