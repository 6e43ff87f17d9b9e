/*
 * Builds ZIP archives in memory, field by field, from a spec whose overrides can make the records
 * disagree. The loop in build_zip appends an entry's local header, payload and optional data
 * descriptor to one string and its central record to another; the two are then joined and the end
 * records follow. Offsets are read from the string lengths as they grow, so the order of the
 * appends matters.
 */
#include "support/zip_writer.hpp"

#include <zlib.h>

#include <stdexcept>

namespace velmora::testing {
namespace {

// The low byte goes first, as ZIP integers are little-endian, and bits above the 16th are dropped:
// 0x4b50 becomes 50 4B.
void put16(std::string& out, std::uint64_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, v & 0xFFFFFFFFu);
  put32(out, v >> 32);
}

}  // namespace

std::string raw_deflate(const std::string& data) {
  z_stream stream{};
  // Negative window bits ask zlib for a bare deflate stream without its header and checksum, which
  // is what ZIP method 8 holds.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound leaves room for the worst case, so one Z_FINISH call is expected to end the
  // stream.
  std::string out(deflateBound(&stream, data.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string unicode_path_extra(const std::string& name) {
  std::string extra;
  put16(extra, 0x7075);
  put16(extra, name.size() + 5);
  extra.push_back(1);
  put32(extra, crc32(0L, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size())));
  extra += name;
  return extra;
}

std::string build_zip(const ZipSpec& spec) {
  std::string body;  // from the first local header on
  std::string directory;
  for (const ZipEntrySpec& entry : spec.entries) {
    // A raw payload is written untouched even when `deflate` is set, while the CRC and the default
    // size still come from `data`.
    const std::string payload = entry.raw_payload ? *entry.raw_payload
                                : entry.deflate   ? raw_deflate(entry.data)
                                                  : entry.data;
    const std::uint16_t method = entry.method.value_or(entry.deflate ? 8 : 0);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
    const std::uint32_t central_crc = entry.central_crc.value_or(crc);
    // A declared size replaces the real one in the local header and the descriptor too, not just
    // in the directory.
    const std::uint64_t size = entry.central_size.value_or(static_cast<std::uint32_t>(entry.data.size()));
    const bool descriptor = (entry.flags & 8) != 0;
    // The prefix is not counted: after a 10-byte prefix the first entry's offset is still 0.
    const std::uint64_t offset = body.size();
    const std::string local_name = entry.local_name.value_or(entry.name);

    std::string local;
    put32(local, 0x04034b50);
    put16(local, spec.zip64 ? 45 : 20);
    put16(local, entry.flags);
    put16(local, method);
    put16(local, 0);
    put16(local, 0x21);
    // With flag bit 3 the CRC and sizes are zero here and follow the payload instead.
    put32(local, descriptor ? 0 : central_crc);
    put32(local, descriptor ? 0 : (spec.zip64 ? 0xFFFFFFFFu : payload.size()));
    put32(local, descriptor ? 0 : (spec.zip64 ? 0xFFFFFFFFu : size));
    put16(local, local_name.size());
    std::string local_extra;
    if (spec.zip64) {
      put16(local_extra, 1);
      put16(local_extra, 16);
      put64(local_extra, descriptor ? 0 : size);
      put64(local_extra, descriptor ? 0 : payload.size());
    }
    put16(local, local_extra.size());
    body += local + local_name + local_extra + payload;
    if (descriptor) {
      if (entry.descriptor_signature) put32(body, 0x08074b50);
      put32(body, entry.descriptor_crc.value_or(central_crc));
      if (spec.zip64) {
        put64(body, payload.size());
        put64(body, size);
      } else {
        put32(body, payload.size());
        put32(body, size);
      }
    }

    std::string extra = entry.central_extra;
    if (spec.zip64) {
      put16(extra, 1);
      // Three 64-bit values make 24 bytes; the local field has 16, as it carries no offset.
      put16(extra, 24);
      put64(extra, size);
      put64(extra, payload.size());
      put64(extra, offset);
    }
    put32(directory, 0x02014b50);
    put16(directory, (entry.unix_mode ? 0x0300 : 0) | (spec.zip64 ? 45 : 20));
    put16(directory, spec.zip64 ? 45 : 20);
    put16(directory, entry.flags);
    put16(directory, method);
    put16(directory, 0);
    put16(directory, 0x21);
    put32(directory, central_crc);
    put32(directory, spec.zip64 ? 0xFFFFFFFFu : payload.size());
    put32(directory, spec.zip64 ? 0xFFFFFFFFu : size);
    put16(directory, entry.name.size());
    put16(directory, extra.size());
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    // The mode sits in the upper half of the external attributes: 0100644 is 0x81A4, written as
    // 0x81A40000.
    put32(directory, entry.unix_mode.value_or(0) << 16);
    put32(directory, spec.zip64 ? 0xFFFFFFFFu : offset);
    directory += entry.name + extra;
  }
  const std::uint64_t directory_offset = body.size();
  std::string out = spec.prefix + body + directory;
  const std::uint64_t count = spec.entries.size();
  if (spec.zip64) {
    const std::uint64_t record_offset = directory_offset + directory.size();
    put32(out, 0x06064b50);
    // The size leaves out the signature and itself: 2 + 2 + 4 + 4 and four 8-byte values make 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, directory.size());
    put64(out, directory_offset);
    out += std::string(spec.zip64_record_gap, 'J');
    put32(out, 0x07064b50);
    put32(out, 0);
    // This names the record's own place, less the prefix, however wide the gap before the locator
    // is.
    put64(out, record_offset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, spec.eocd_disk.value_or(0));
  put16(out, 0);
  // An override replaces both counts, this disk's and the total, with or without ZIP64.
  put16(out, spec.eocd_total_entries.value_or(spec.zip64 ? 0xFFFF : count));
  put16(out, spec.eocd_total_entries.value_or(spec.zip64 ? 0xFFFF : count));
  put32(out, spec.zip64 ? 0xFFFFFFFFu : directory.size());
  put32(out, spec.zip64 ? 0xFFFFFFFFu : directory_offset);
  put16(out, 0);
  return out;
}

}  // namespace velmora::testing
