// Writes a library for the agent server's process tests and benchmarks through the store, the way
// the windowed program does.
//   mcp_seed ROOT            a small library; prints the ids it made as JSON
//   mcp_seed ROOT --refs N   N more references with varied titles (for benchmarks)
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "mcp_library.h"

namespace {

using mcp_test::Json;

// Travel is made before the picture because the picture is filed under its id. "Empty" is made
// too, but its id is not in the returned object, so a caller has to find it by name.
Json small(library::store::Library& library) {
  Json travel = mcp_test::collection(library, "Travel", "Trips and maps");
  mcp_test::collection(library, "Empty");
  Json image = mcp_test::save(
      library, {.name = "pricing.png",
                .mime = "image/png",
                .bytes = mcp_test::png(1200, 800, 2048),
                .title = "Pricing table hover",
                .notes = "Cards lift on hover",
                .link = {{"sourceUrl", "https://example.com/pricing"}, {"author", {{"name", "Ada"}, {"handle", "@ada"}}}},
                .collection = travel["id"].get<std::string>(),
                .patch = {{"tags", {"pricing", "cards"}}}});
  // The video goes into no collection, so the library also holds an unsorted ref. Its width and
  // height travel in the link and match the 640 by 360 poster.
  Json video = mcp_test::save_video(library,
                                    {.name = "scroll-reveal.mp4",
                                     .mime = "video/mp4",
                                     .bytes = mcp_test::mp4(),
                                     .link = {{"width", 640}, {"height", 360}}},
                                    mcp_test::jpeg(640, 360, 4096));
  return Json{{"image", image["id"]}, {"video", video["id"]}, {"travel", travel["id"]}};
}

// A count of zero or less still makes the two collections, but no refs.
void bulk(library::store::Library& library, long count) {
  const char* things[] = {"pricing table", "hover card", "onboarding flow", "drag handle", "scroll reveal",
                          "context menu", "side panel", "toast feedback", "canvas zoom", "chat composer",
                          "list reorder", "data grid"};
  const char* moods[] = {"calm", "bold", "playful", "dense", "airy", "dark", "bright", "minimal"};
  Json folders[] = {mcp_test::collection(library, "Inspiration"), mcp_test::collection(library, "Client work")};
  for (long i = 0; i < count; ++i) {
    // Moods repeat every 8 and things every 12, so a pair comes back after 24 refs and the number
    // keeps titles apart. For i = 13 the title is "dark hover card 13".
    std::string title = std::string(moods[i % 8]) + " " + things[i % 12] + " " + std::to_string(i);
    std::optional<std::string> in;
    // Every third ref stays unsorted and the rest alternate by parity: 0 none, 1 "Client work", 2
    // "Inspiration", 3 none, 4 "Inspiration", 5 "Client work". Each run of six therefore splits
    // evenly, two to a place.
    if (i % 3 != 0) in = folders[i % 2]["id"].get<std::string>();
    mcp_test::save(library, {.name = "shot-" + std::to_string(i) + ".png",
                             .mime = "image/png",
                             .bytes = mcp_test::png(1280, 720, 512),
                             .title = title,
                             .notes = "seen on " + std::string(moods[(i / 8) % 8]) + " sites",
                             .collection = in});
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status 2 means wrong arguments, 1 a failure while writing.
  if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--refs")) {
    std::cerr << "usage: mcp_seed ROOT [--refs N]\n";
    return 2;
  }
  try {
    auto library = mcp_test::must(library::store::Library::open(argv[1], mcp_test::MEDIA_BASE), "open");
    if (argc == 4) {
      // Text that does not start with a number reads as 0. This mode prints nothing to standard
      // output.
      bulk(library, std::strtol(argv[3], nullptr, 10));
    } else {
      std::cout << small(library).dump() << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "mcp_seed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
