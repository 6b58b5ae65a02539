#include "library/files.h"

namespace library::files {

std::optional<std::string_view> type_of(std::string_view) { return std::nullopt; }
std::optional<Kind> kind(std::string_view, std::string_view) { return std::nullopt; }
std::optional<std::string_view> sniff(Bytes) { return std::nullopt; }
std::optional<Size> image_size(Bytes) { return std::nullopt; }
std::optional<Size> video_size(Bytes) { return std::nullopt; }

}  // namespace library::files
