#pragma once
// Builds real libraries for the agent server's tests and benchmarks, the way the windowed program
// does: through the store's read-write open, its uploads and its edits.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "library/store.h"
#include "util/json.h"

namespace mcp_test {

using util::Json;

// The media base the read-write side writes into records; the tools never show it.
inline constexpr const char* MEDIA_BASE = "sorvi-media://localhost";

inline void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

inline void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// A PNG signature and header for width x height, padded with zero bytes to `size` bytes. Enough for
// the store to recognise and measure it; nothing here decodes pixels.
inline std::string png(std::uint32_t width, std::uint32_t height, std::size_t size = 64) {
  std::string out("\x89PNG\r\n\x1A\n", 8);
  put32(out, 13);
  out += "IHDR";
  put32(out, width);
  put32(out, height);
  out += std::string("\x08\x06\x00\x00\x00", 5);
  put32(out, 0);  // CRC, unchecked
  if (out.size() < size) out.resize(size, '\0');
  return out;
}

// A JPEG with a start-of-frame segment for width x height, padded to `size` bytes.
inline std::string jpeg(std::uint16_t width, std::uint16_t height, std::size_t size = 256) {
  std::string out("\xFF\xD8\xFF\xE0", 4);
  put16(out, 16);
  out += std::string("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14);
  out += std::string("\xFF\xC0", 2);
  put16(out, 17);
  out.push_back(8);
  put16(out, height);
  put16(out, width);
  out += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  if (out.size() + 2 < size) out.resize(size - 2, '\0');
  out += std::string("\xFF\xD9", 2);
  return out;
}

// The start of an MP4 file (no track header, so no size from the file).
inline std::string mp4(std::size_t size = 128) {
  std::string out;
  put32(out, 24);
  out += "ftypmp42";
  put32(out, 0);
  out += "mp42isom";
  if (out.size() < size) out.resize(size, '\0');
  return out;
}

// What one saved reference is made from.
struct Saved {
  std::string name;
  std::string mime;
  std::string bytes;
  std::string title;
  std::string notes;
  Json link = nullptr;
  std::optional<std::string> collection;
  Json patch = nullptr;  // applied afterwards through the store's edit (tags, categories, ...)
};

template <class T>
T must(library::store::Result<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().error);
  return std::move(*result);
}

inline void must(library::store::Result<void> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().error);
}

// Uploads the bytes in one piece and finishes the upload; returns the new reference record.
inline std::string upload(library::store::Library& library, const std::string& bytes) {
  std::string id = must(library.start_upload(), "start upload");
  must(library.add_piece(id, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
       "add piece");
  return id;
}

inline Json save(library::store::Library& library, Saved saved) {
  std::string id = upload(library, saved.bytes);
  library::store::Upload finish{saved.name, saved.mime, saved.title, saved.notes, saved.link, saved.collection};
  Json ref = must(library.finish_upload(id, finish), "finish upload");
  if (!saved.patch.is_null()) ref = must(library.update_ref(ref["id"].get<std::string>(), saved.patch), "edit");
  return ref;
}

inline Json collection(library::store::Library& library, const std::string& name, const std::string& description = "") {
  return must(library.create_collection(Json{{"name", name}, {"description", description}}), "create collection");
}

// A video with a JPEG poster, as the link fetcher saves one.
inline Json save_video(library::store::Library& library, Saved saved, const std::string& poster) {
  if (!poster.empty()) {
    if (!saved.link.is_object()) saved.link = Json::object();
    saved.link["poster"] = upload(library, poster);
  }
  return save(library, std::move(saved));
}

}  // namespace mcp_test
