/*
 * Tests sniffType, which picks a content type from the first bytes of data, using one table of
 * inputs and one check of its 512-byte window. The rows cover markup tags, matched in either
 * letter case after skipped white space and ending in a blank or ">". They also cover masked
 * signatures, fixed prefixes that skip no white space, the MP4 box check, and the final choice
 * between text and binary.
 */
#include <gtest/gtest.h>

#include <string>

#include "transport/byte_reader.h"
#include "transport/sniff.h"

namespace lantrel {
namespace {

using namespace std::string_literals;

// The three types that markup rows and fallback rows expect.
constexpr const char* html = "text/html; charset=utf-8";
constexpr const char* text = "text/plain; charset=utf-8";
constexpr const char* binary = "application/octet-stream";

struct SniffCase {
  const char* name;
  std::string data;
  const char* type;
};

TEST(SniffType, Signatures) {
  // "RIFF" followed by four arbitrary size bytes. The four letters after them select webp, avi or
  // wave.
  const std::string riff = "RIFF\x12\x34\x56\x78"s;
  // Thirty-four filler bytes, then "LP" at offsets 34 and 35. The match needs all 36 bytes, since
  // dropping the last byte falls back to text.
  const std::string eot = std::string(34, '\x7F') + "LP";
  // Vertical tab is neither skipped white space nor a text byte, so it makes the data binary,
  // while form feed counts as text. A UTF-8 byte-order mark in front of "<?xml" hides it, leaving
  // plain text. MP4 sizes: 0x0C covers exactly the 12 bytes present, 0x0D is not a multiple of 4,
  // and 0x10 is longer than the data. A brand at offset 12 is skipped, and one at 16 counts.
  SniffCase cases[] = {
      // Markup: either letter case, white space skipped, and the tag must end
      // in a blank or ">".
      {"doctype", "<!DOCTYPE html>", html},
      {"doctype lower", "<!doctype HTML>", html},
      {"html after blanks", "  <html>", html},
      {"html followed by letter", "<htmlx>", text},
      {"head", "<HEAD>", html},
      {"script", "<script src=x>", html},
      {"iframe", "<iframe>", html},
      {"h1", "<h1>", html},
      {"div", "\r\n<div class=a>", html},
      {"font", "<font>", html},
      {"table", "<table>", html},
      {"a", "<a href=x>", html},
      {"style", "<style>", html},
      {"title", "<title>", html},
      {"b", "<b>", html},
      {"body", "<body>", html},
      {"br", "<br>", html},
      {"p", "<p>", html},
      {"comment blank", "<!-- x -->", html},
      {"comment letter", "<!--x-->", text},
      {"tag without terminator byte", "<p", text},
      {"vertical tab is no space", "\v<p>", binary},
      // Masked rows.
      {"xml after tab", "\t<?xml version", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML", text},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom then xml", "\xEF\xBB\xBF<?xml", text},
      {"utf-8 bom alone", "\xEF\xBB\xBF", text},
      {"webp", riff + "WEBPVP8 ", "image/webp"},
      {"aiff", "FORM\x00\x00\x00\x10" "AIFF"s, "audio/aiff"},
      {"id3", "ID3\x03\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"midi wrong length", "MThd\x00\x00\x00\x07\x00\x01"s, binary},
      {"avi", riff + "AVI LIST", "video/avi"},
      {"wave", riff + "WAVEfmt ", "audio/wave"},
      {"eot", eot, "application/vnd.ms-fontobject"},
      {"eot too short", eot.substr(0, 35), text},
      // Prefix rows never skip white space.
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"pdf after blank", " %PDF-1.7", text},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01"s, "image/x-icon"},
      {"bmp", "BM\x36\x00"s, "image/bmp"},
      {"gif87", "GIF87a", "image/gif"},
      {"gif89", "GIF89a\x01"s, "image/gif"},
      {"png", "\x89PNG\r\n\x1A\n"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"webm", "\x1A\x45\xDF\xA3", "video/webm"},
      {"ttf", "\x00\x01\x00\x00\x00"s, "font/ttf"},
      {"otf", "OTTO", "font/otf"},
      {"ttc", "ttcf", "font/collection"},
      {"woff", "wOFF", "font/woff"},
      {"woff2", "wOF2", "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04", "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      // MP4: a well-formed ftyp box with an "mp4" brand at offset 8 or from 16 on.
      {"mp4 major brand", "\x00\x00\x00\x0C" "ftypmp42"s, "video/mp4"},
      {"mp4 size not multiple of 4", "\x00\x00\x00\x0D" "ftypmp42\x00"s, binary},
      {"mp4 box longer than data", "\x00\x00\x00\x10" "ftypmp42"s, binary},
      {"mp4 brand at 12 ignored", "\x00\x00\x00\x10" "ftypisommp41"s, binary},
      {"mp4 compatible brand", "\x00\x00\x00\x14" "ftypisom\x00\x00\x00\x01mp41"s, "video/mp4"},
      {"mp4 not ftyp", "\x00\x00\x00\x0C" "moovmp42"s, binary},
      // Text or binary.
      {"empty", "", text},
      {"white space only", " \t\r\n\f", text},
      {"escape and high bytes are text", "a\x1B[0m \x7F\xC3\xA9", text},
      {"nul is binary", "ab\x00"s, binary},
      {"form feed mid text is text", "a\fb", text},
      {"0x1c is binary", "a\x1C", binary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // asBytes hands the string's bytes to sniffType, embedded NULs included.
    EXPECT_EQ(sniffType(asBytes(c.data)), c.type);
  }
}

TEST(SniffType, LooksAtFirst512BytesOnly) {
  std::string data(600, 'a');
  // A NUL at index 599 lies past the first 512 bytes and is never seen. Moved to index 99, it
  // makes the data binary.
  data[599] = '\0';
  EXPECT_EQ(sniffType(asBytes(data)), text);
  data[99] = '\0';
  EXPECT_EQ(sniffType(asBytes(data)), binary);
  // A markup tag whose terminator lies past byte 512 does not count.
  std::string longTag(508, ' ');
  longTag += "<p>";
  EXPECT_EQ(sniffType(asBytes(longTag)), html);
  longTag.insert(0, 2, ' ');
  EXPECT_EQ(sniffType(asBytes(longTag)), text);
}

}  // namespace
}  // namespace lantrel
