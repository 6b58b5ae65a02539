/*
 * Fills a library database whose tables already exist, over the caller's open connection. What it
 * writes for a reference is computed from the row number, so equal counts give equal references
 * from run to run. A helper ends the process on any SQL error, so the generator has no result to
 * check. Search rows go in last because they are read back from the references, all within one
 * transaction.
 */
#pragma once
// A generated library for the store's benchmarks, written in a few statements: titles and
// descriptions from a small vocabulary (so a search matches the same share at every size), two
// categories each, 50 collections with a sixth of the references unsorted, and the search rows
// at their references' rowids, as the store writes them.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

inline void must(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    // sqlite3_exec can fail without setting a message, hence the fallback text.
    std::fprintf(stderr, "bench: %s\n", msg ? msg : "?");
    std::exit(1);
  }
}

// Expects refs to be at least 1: the recursive query emits its first row before testing the limit,
// so 0 still writes one reference.
inline void generate_refs(sqlite3* db, int refs) {
  must(db, "BEGIN");
  must(db,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
       "INSERT INTO collections (id, name, position, created_at) "
       "SELECT printf('col-%02d', i), 'Collection ' || i, i, strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM n");
  // For i = 7 the title takes words 49 % 40 = 9 and 91 % 37 = 17, "toast stagger", and the
  // collection is col-08. No modulus exceeds its table's size, since a missing word would turn the
  // whole concatenation into NULL. The two categories always differ: their keys are 4i + 1 apart,
  // which is odd and so never a multiple of 12.
  must(db,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(refs) +
           "),"
           " words(k, w) AS (VALUES (0,'hover'),(1,'card'),(2,'scroll'),(3,'sticky'),(4,'header'),(5,'menu'),"
           "  (6,'dropdown'),(7,'modal'),(8,'sheet'),(9,'toast'),(10,'loader'),(11,'chart'),(12,'grid'),(13,'list'),"
           "  (14,'canvas'),(15,'shader'),(16,'reveal'),(17,'stagger'),(18,'chat'),(19,'prompt'),(20,'button'),"
           "  (21,'pricing'),(22,'landing'),(23,'onboarding'),(24,'settings'),(25,'profile'),(26,'checkout'),"
           "  (27,'search'),(28,'filter'),(29,'tabs'),(30,'carousel'),(31,'gallery'),(32,'video'),(33,'motion'),"
           "  (34,'spring'),(35,'easing'),(36,'dark'),(37,'glass'),(38,'gradient'),(39,'minimal')),"
           " cats(k, c) AS (VALUES (0,'Hover'),(1,'Scroll'),(2,'Drag'),(3,'Menus'),(4,'Panels'),(5,'Feedback'),"
           "  (6,'Cards'),(7,'Canvas'),(8,'Reveal'),(9,'AI'),(10,'Lists'),(11,'Data'))"
           " INSERT INTO refs (id, title, description, notes, source_url, source_site, author_name, author_handle,"
           "  media_type, media_path, width, height, categories, collection_id, bytes, created_at)"
           " SELECT printf('%08x-0000-4000-8000-%012x', i, i),"
           "  (SELECT w FROM words WHERE k = (i * 7) % 40) || ' ' || (SELECT w FROM words WHERE k = (i * 13) % 37),"
           "  'A ' || (SELECT w FROM words WHERE k = (i * 3) % 40) || ' interaction with ' ||"
           "   (SELECT w FROM words WHERE k = (i * 11) % 39) || ' and ' || (SELECT w FROM words WHERE k = (i * 17) % 40),"
           "  '', 'https://example.com/shots/' || i, 'example', 'Author ' || (i % 500), '@a' || (i % 500),"
           "  CASE WHEN i % 4 = 0 THEN 'video' ELSE 'image' END,"
           "  printf('%08x-0000-4000-8000-%012x', i, i) || CASE WHEN i % 4 = 0 THEN '/media.mp4' ELSE '/media.png' END,"
           "  1280, 800,"
           "  json_array((SELECT c FROM cats WHERE k = i % 12), (SELECT c FROM cats WHERE k = (i * 5 + 1) % 12)),"
           "  CASE WHEN i % 6 = 0 THEN NULL ELSE printf('col-%02d', 1 + i % 50) END,"
           "  100000 + i,"
           "  strftime('%Y-%m-%dT%H:%M:%fZ', '2025-01-01', '+' || i || ' seconds')"
           " FROM n");
  // group_concat over an empty array gives NULL, which coalesce turns into empty text.
  must(db,
       "INSERT INTO refs_fts (rowid, id, title, description, notes, categories, tags, author, source)"
       " SELECT rowid, id, title, description, notes,"
       "  (SELECT coalesce(group_concat(value, ' '), '') FROM json_each(categories)),"
       "  (SELECT coalesce(group_concat(value, ' '), '') FROM json_each(tags)),"
       "  author_name || ' ' || author_handle, source_site || ' ' || source_url FROM refs");
  must(db, "COMMIT");
}

}  // namespace bench
