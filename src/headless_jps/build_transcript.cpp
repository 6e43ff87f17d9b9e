/*
 * Shortens an oversized diagnostic in place by dropping its middle, and leaves text within the
 * limit untouched.
 */
#include "headless_jps/build_transcript.hpp"

namespace velmora::headless_jps {

namespace {

// UTF-8 continuation bytes have 10 as their top two bits.
bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

void truncate_broker_build_diagnostic(std::string& text) {
  if (text.size() <= kBrokerDiagnosticLimit) return;
  // The marker takes 61 bytes, leaving 262,083: 131,041 for the head and 131,042 for the tail. In
  // a text of 300,000 bytes the tail then starts at 168,958.
  const std::size_t room = kBrokerDiagnosticLimit - kResponseTruncationMarker.size();
  std::size_t head = room / 2;
  while (head > 0 && continuation(static_cast<unsigned char>(text[head]))) --head;
  // Uses the adjusted head, so bytes given up there go to the tail. The head cut moves back and
  // the tail cut forward, so neither can exceed the limit.
  std::size_t tail = text.size() - (room - head);
  while (tail < text.size() && continuation(static_cast<unsigned char>(text[tail]))) ++tail;
  std::string out;
  out.reserve(head + kResponseTruncationMarker.size() + (text.size() - tail));
  out.append(text, 0, head);
  out.append(kResponseTruncationMarker);
  out.append(text, tail, std::string::npos);
  text = std::move(out);
}

}  // namespace velmora::headless_jps
