#pragma once
// Workbooks that expand far past their size, built at run time (nothing of the kind is
// committed): zips whose parts are deflated by libzip as they are generated, so a part that
// inflates to a gigabyte never exists whole in memory, and xls files built with libgsf. The
// workbook tests and bench/import's bomb mode share them. Header only; needs libzip and libgsf.

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvia::bombs {

// A part's bytes: `head`, then `unit` written `count` times, then `tail`. Generated while libzip
// deflates it. With `vary`, each copy of the unit is first handed to it with its number, to be
// changed in place (its size kept): units that differ deflate less.
struct Part {
  std::string name;
  std::string head;
  std::string unit;
  std::uint64_t count = 0;
  std::string tail;
  bool deflate = true;
  std::function<void(std::uint64_t index, std::string& unit)> vary = {};

  [[nodiscard]] std::uint64_t size() const { return head.size() + unit.size() * count + tail.size(); }
};

inline Part plain(std::string name, std::string content) { return Part{std::move(name), std::move(content), {}, 0, {}, true, {}}; }

namespace detail {

struct Generator {
  const Part* part;
  std::uint64_t position = 0;
  std::string unit = part->unit;
  std::uint64_t unit_index = ~std::uint64_t{0};

  std::size_t read(char* out, std::size_t length) {
    std::size_t written = 0;
    const std::uint64_t total = part->size();
    while (written < length && position < total) {
      const std::uint64_t body_end = part->head.size() + part->unit.size() * part->count;
      std::size_t take;
      if (position < part->head.size()) {
        take = static_cast<std::size_t>(std::min<std::uint64_t>(length - written, part->head.size() - position));
        std::memcpy(out + written, part->head.data() + position, take);
      } else if (position < body_end) {
        const std::uint64_t index = (position - part->head.size()) / part->unit.size();
        const std::uint64_t in_unit = (position - part->head.size()) % part->unit.size();
        if (part->vary && index != unit_index) {
          unit_index = index;
          part->vary(index, unit);
        }
        take = static_cast<std::size_t>(std::min<std::uint64_t>(length - written, part->unit.size() - in_unit));
        std::memcpy(out + written, unit.data() + in_unit, take);
      } else {
        const std::uint64_t at = position - body_end;
        take = static_cast<std::size_t>(std::min<std::uint64_t>(length - written, part->tail.size() - at));
        std::memcpy(out + written, part->tail.data() + at, take);
      }
      written += take;
      position += take;
    }
    return written;
  }

  static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<Generator*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        self->position = 0;
        self->unit_index = ~std::uint64_t{0};
        return 0;
      case ZIP_SOURCE_READ:
        return static_cast<zip_int64_t>(self->read(static_cast<char*>(data), static_cast<std::size_t>(length)));
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->size = self->part->size();
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return 2 * sizeof(int);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        return -1;
    }
  }
};

}  // namespace detail

// The zip of `parts` in memory (empty when libzip fails).
inline std::string zip_of(const std::vector<Part>& parts) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = target ? zip_open_from_source(target, ZIP_TRUNCATE, &error) : nullptr;
  zip_error_fini(&error);
  if (!archive) {
    if (target) zip_source_free(target);
    return {};
  }
  zip_source_keep(target);
  std::vector<std::unique_ptr<detail::Generator>> generators;
  for (const Part& part : parts) {
    generators.push_back(std::make_unique<detail::Generator>(detail::Generator{&part, 0, part.unit, ~std::uint64_t{0}}));
    zip_source_t* data = zip_source_function(archive, &detail::Generator::callback, generators.back().get());
    if (!data) continue;
    const zip_int64_t index = zip_file_add(archive, part.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      continue;
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), part.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                             part.deflate ? 9 : 0);
  }
  std::string out;
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    zip_source_free(target);
    return out;
  }
  zip_stat_t stat;
  if (zip_source_stat(target, &stat) == 0 && zip_source_open(target) == 0) {
    out.resize(stat.size);
    const zip_int64_t got = zip_source_read(target, out.data(), out.size());
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    zip_source_close(target);
  }
  zip_source_free(target);
  return out;
}

inline constexpr const char* main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr const char* rels_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// An xlsx of one sheet "S" holding `sheet_data` (inside <sheetData>), with the shared strings
// part `shared` (a whole <sst> document, generated or not).
inline std::vector<Part> xlsx_parts(const std::string& sheet_data, Part shared) {
  shared.name = "xl/sharedStrings.xml";
  return {
      plain("[Content_Types].xml",
            R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/></Types>)"),
      plain("_rels/.rels",
            R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"),
      plain("xl/workbook.xml", std::string("<workbook xmlns=\"") + main_ns + "\" xmlns:r=\"" + rels_ns +
                                   "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"),
      plain("xl/_rels/workbook.xml.rels",
            R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>)"),
      plain("xl/worksheets/sheet1.xml",
            std::string("<worksheet xmlns=\"") + main_ns + "\"><sheetData>" + sheet_data + "</sheetData></worksheet>"),
      std::move(shared),
  };
}

// The user's file: a shared string table of `count` times <si><t>a</t></si> (17 bytes each;
// 63 million make a gigabyte, deflated to about a megabyte) and a sheet that shows the first.
inline std::string xlsx_shared_strings_bomb(std::uint64_t count) {
  Part shared{"", std::string("<sst xmlns=\"") + main_ns + "\">", "<si><t>a</t></si>", count, "</sst>"};
  return zip_of(xlsx_parts(R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)", std::move(shared)));
}

// An xlsx whose shared strings deflate about `ratio` times (below 100, so the ratio lets them
// through): `count` strings of eight letters that differ from string to string, then a run of
// "a" long enough for the ratio. What stops them is the bound on the shared strings' bytes.
inline std::string xlsx_strings_near_ratio(std::uint64_t count, std::size_t run_of_a) {
  Part shared{"", std::string("<sst xmlns=\"") + main_ns + "\">", "<si><t>" + std::string(8, 'x') + std::string(run_of_a, 'a') + "</t></si>",
              count, "</sst>"};
  shared.vary = [](std::uint64_t index, std::string& unit) {
    std::uint64_t x = index * 0x9E3779B97F4A7C15ull + 1;
    for (int i = 0; i < 8; ++i) {
      x ^= x >> 29;
      x *= 0xBF58476D1CE4E5B9ull;
      unit[7 + i] = static_cast<char>('a' + (x >> 40) % 26);
    }
  };
  return zip_of(xlsx_parts(R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)", std::move(shared)));
}

// An ods of one table "T" whose content.xml holds `tables` ... inside <office:spreadsheet>.
inline std::vector<Part> ods_parts(Part content_body) {
  content_body.name = "content.xml";
  content_body.head =
      R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>)" +
      content_body.head;
  content_body.tail += "</office:spreadsheet></office:body></office:document-content>";
  Part mimetype = plain("mimetype", "application/vnd.oasis.opendocument.spreadsheet");
  mimetype.deflate = false;
  return {std::move(mimetype), std::move(content_body)};
}

// The user's other file: one cell made of `count` times a<text:s text:c="1024"/>.
inline std::string ods_space_bomb(std::uint64_t count) {
  Part body{"", R"(<table:table table:name="T"><table:table-row><table:table-cell office:value-type="string"><text:p>)",
            R"(a<text:s text:c="1024"/>)", count, "</text:p></table:table-cell></table:table-row></table:table>"};
  return zip_of(ods_parts(std::move(body)));
}

// A row of `columns` cells of `text` repeated `rows` times: few bytes, many cells.
inline std::string ods_repeat_bomb(std::uint64_t rows, std::uint64_t columns, const std::string& text) {
  Part body{"",
            R"(<table:table table:name="T"><table:table-row table:number-rows-repeated=")" + std::to_string(rows) +
                R"("><table:table-cell table:number-columns-repeated=")" + std::to_string(columns) +
                R"(" office:value-type="string"><text:p>)" + text +
                "</text:p></table:table-cell></table:table-row></table:table>",
            {}, 0, {}};
  return zip_of(ods_parts(std::move(body)));
}

// A BIFF8 record.
inline std::string biff_record(std::uint16_t type, const std::string& body) {
  std::string out;
  out += static_cast<char>(type & 0xFF);
  out += static_cast<char>(type >> 8);
  out += static_cast<char>(body.size() & 0xFF);
  out += static_cast<char>(body.size() >> 8);
  return out + body;
}

inline std::string le32(std::uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// An xls (OLE2, BIFF8) whose shared string table holds `count` times `text` (ASCII, one byte a
// character; 3 bytes a string besides, in an SST record and as many CONTINUE records as it
// takes), and one sheet "S" whose A1 shows the first.
inline std::string xls_sst(std::uint32_t count, const std::string& text = "a") {
  const std::string bof = biff_record(0x0809, std::string("\x00\x06\x05\x00", 4) + std::string(12, '\0'));
  const std::string eof = biff_record(0x000A, "");
  // The strings: count 1, flags 0 (one byte a character), 'a'. Records hold at most 8224 bytes.
  std::string sst;
  std::string body = le32(count) + le32(count);
  std::string item = std::string(1, static_cast<char>(text.size())) + std::string(2, '\0') + text;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (body.size() + item.size() > 8224) {
      sst += biff_record(sst.empty() ? 0x00FC : 0x003C, body);
      body.clear();
    }
    body += item;
  }
  sst += biff_record(sst.empty() ? 0x00FC : 0x003C, body);
  const std::size_t sheet_at = bof.size() + sst.size() + 4 + 9 + eof.size();
  const std::string sheet_entry = biff_record(0x0085, le32(static_cast<std::uint32_t>(sheet_at)) + std::string("\x00\x00\x01\x00S", 5));
  const std::string label = biff_record(0x00FD, std::string(10, '\0'));
  const std::string stream = bof + sst + sheet_entry + eof + bof + label + eof;

  gsf_init();
  GsfOutput* memory = gsf_output_memory_new();
  GsfOutfile* ole = gsf_outfile_msole_new(memory);
  std::string out;
  if (ole) {
    GsfOutput* child = gsf_outfile_new_child(ole, "Workbook", FALSE);
    if (child) {
      gsf_output_write(child, stream.size(), reinterpret_cast<const guint8*>(stream.data()));
      gsf_output_close(child);
      g_object_unref(child);
    }
    gsf_output_close(GSF_OUTPUT(ole));
    g_object_unref(ole);
    const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory));
    if (bytes) out.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(gsf_output_size(memory)));
  }
  g_object_unref(memory);
  return out;
}

// An xlsb of one empty sheet whose shared strings part holds `count` BrtSSTItem records of `text`
// (ASCII, under 64 characters).
inline std::string xlsb_shared_strings_bomb(std::uint64_t count, const std::string& text) {
  auto utf16 = [](const std::string& ascii) {
    std::string out = le32(static_cast<std::uint32_t>(ascii.size()));
    for (const char c : ascii) out += std::string{c, 0};
    return out;
  };
  const std::string sheet = std::string(4, '\0') + le32(1) + utf16("rId1") + utf16("S");
  const std::string bundle = std::string("\x9C\x01", 2) + static_cast<char>(sheet.size()) + sheet;
  const std::string item_body = std::string(1, '\0') + utf16(text);
  const std::string item = std::string("\x13", 1) + static_cast<char>(item_body.size()) + item_body;
  return zip_of({
      plain("_rels/.rels",
            R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.bin"/></Relationships>)"),
      plain("xl/workbook.bin", bundle),
      plain("xl/_rels/workbook.bin.rels",
            R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.bin"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.bin"/></Relationships>)"),
      plain("xl/worksheets/sheet1.bin", ""),
      Part{"xl/sharedStrings.bin", {}, item, count, {}},
  });
}

}  // namespace corvia::bombs
