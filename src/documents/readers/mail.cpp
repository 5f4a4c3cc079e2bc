#include "documents/readers/mail.hpp"

#include <gmime/gmime.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/expansion_limits.hpp"
#include "documents/readers/html.hpp"

namespace corvia::documents::readers {
namespace {

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;
struct GFree {
  void operator()(void* memory) const { g_free(memory); }
};
using GString_ = std::unique_ptr<char, GFree>;

void init_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// UTF-8 as it came, or with each invalid sequence replaced (a part that lies about its charset),
// without NULs (no text, and the end of the text for whatever reads it as a C string).
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) {
    out.assign(bytes);
  } else {
    std::string without_nul(bytes);
    std::erase(without_nul, '\0');
    GString_ fixed(g_utf8_make_valid(without_nul.data(), static_cast<gssize>(without_nul.size())));
    if (fixed) out = fixed.get();
  }
  std::erase(out, '\0');
  return out;
}

// --- Messages ---------------------------------------------------------------------------------

class MailReader {
 public:
  explicit MailReader(const ReaderInput& input) : input_(input) {}

  ReaderResult run() {
    if (input_.stop.stop_requested()) return std::unexpected(DocumentError::stopped());
    init_gmime();
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(input_.bytes.data(), input_.bytes.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    // A mailbox separates messages by "From " lines; an .eml saved from one may start with one.
    const bool mailbox = input_.kind == "mbox" || input_.bytes.starts_with("From ");
    mailbox_ = mailbox;
    g_mime_parser_set_format(parser.get(), mailbox ? GMIME_FORMAT_MBOX : GMIME_FORMAT_MESSAGE);
    std::vector<ExtractedPage> pages;
    std::uint64_t number = 0;
    while (true) {
      if (input_.stop.stop_requested()) return std::unexpected(DocumentError::stopped());
      GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
      if (!message) break;
      // Bytes without a single header line (a picture, a PDF named .eml) are no message.
      GMimeHeaderList* header_list = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
      if (!mailbox && (header_list == nullptr || g_mime_header_list_get_count(header_list) == 0)) break;
      ++number;
      text_.clear();
      attachments_.clear();
      write_message(message.get(), 0);
      if (failure_) return std::unexpected(std::move(*failure_));
      if (!attachments_.empty()) {
        text_ += "\nAllegati:\n";
        for (const auto& name : attachments_) text_ += "- " + name + "\n";
      }
      total_ += text_.size();
      if (total_ > limits::max_text_bytes) {
        return std::unexpected(DocumentError::expands_too_much(limits::text_over(limits::max_text_bytes)));
      }
      ExtractedPage page;
      if (mailbox && input_.kind != "eml") page.page = number;
      while (!text_.empty() && (text_.back() == '\n' || text_.back() == ' ')) text_.pop_back();
      page.text = std::move(text_);
      if (const char* subject = g_mime_message_get_subject(message.get()); subject && *subject) {
        page.section = valid_utf8(subject);
      }
      pages.push_back(std::move(page));
      if (!mailbox) break;
      if (g_mime_parser_eos(parser.get())) break;
    }
    if (pages.empty()) {
      return std::unexpected(DocumentError::document_failed(
          mailbox ? "la casella di posta non contiene messaggi" : "il file non contiene un messaggio di posta"));
    }
    return pages;
  }

 private:
  static std::string addresses(InternetAddressList* list) {
    if (list == nullptr || internet_address_list_length(list) == 0) return {};
    GString_ text(internet_address_list_to_string(list, nullptr, FALSE));
    return text ? valid_utf8(text.get()) : std::string();
  }

  void header_line(std::string_view label, const std::string& value) {
    if (value.empty()) return;
    text_ += label;
    text_ += ": ";
    text_ += value;
    text_ += '\n';
  }

  void write_message(GMimeMessage* message, std::size_t depth) {
    if (depth > 0) text_ += "\n---- Messaggio inoltrato ----\n";
    const char* subject = g_mime_message_get_subject(message);
    header_line("Oggetto", subject ? valid_utf8(subject) : std::string());
    header_line("Da", addresses(g_mime_message_get_from(message)));
    header_line("A", addresses(g_mime_message_get_to(message)));
    header_line("Cc", addresses(g_mime_message_get_cc(message)));
    if (GDateTime* date = g_mime_message_get_date(message)) {
      GString_ text(g_date_time_format(date, "%d/%m/%Y %H:%M"));
      if (text) header_line("Data", text.get());
    }
    text_ += '\n';
    if (GMimeObject* body = g_mime_message_get_mime_part(message)) write_part(body, depth + 1);
  }

  bool refuse_bomb(std::string detail) {
    if (!failure_) failure_ = DocumentError::document_failed(std::move(detail));
    return false;
  }

  // false once the reading must end (a bound passed, a stop).
  bool enter(std::size_t depth) {
    if (failure_) return false;
    if (depth > max_mail_depth) {
      return refuse_bomb("parti annidate oltre " + std::to_string(max_mail_depth) +
                         " livelli (possibile bomba MIME)");
    }
    if (++parts_ > max_mail_parts) {
      return refuse_bomb("più di " + std::to_string(max_mail_parts) + " parti (possibile bomba MIME)");
    }
    if (input_.stop.stop_requested()) {
      failure_ = DocumentError::stopped();
      return false;
    }
    if (total_ + text_.size() > limits::max_text_bytes) {
      failure_ = DocumentError::expands_too_much(limits::text_over(limits::max_text_bytes));
      return false;
    }
    return true;
  }

  void write_part(GMimeObject* part, std::size_t depth) {
    if (!enter(depth)) return;
    if (GMIME_IS_MULTIPART_ENCRYPTED(part) || GMIME_IS_APPLICATION_PKCS7_MIME(part)) {
      text_ += "(contenuto cifrato: non può essere letto)\n";
      return;
    }
    if (GMIME_IS_MESSAGE_PART(part)) {
      if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part))) write_message(inner, depth + 1);
      return;
    }
    if (GMIME_IS_MULTIPART(part)) {
      auto* multipart = GMIME_MULTIPART(part);
      const int count = g_mime_multipart_get_count(multipart);
      GMimeContentType* type = g_mime_object_get_content_type(part);
      if (type && g_mime_content_type_is_type(type, "multipart", "alternative")) {
        // The plain text when there is one, else the richest part that gives text.
        GMimeObject* chosen = nullptr;
        for (int i = 0; i < count && !chosen; ++i) {
          GMimeObject* child = g_mime_multipart_get_part(multipart, i);
          GMimeContentType* child_type = g_mime_object_get_content_type(child);
          if (child_type && g_mime_content_type_is_type(child_type, "text", "plain")) chosen = child;
        }
        for (int i = count - 1; i >= 0 && !chosen; --i) {
          GMimeObject* child = g_mime_multipart_get_part(multipart, i);
          GMimeContentType* child_type = g_mime_object_get_content_type(child);
          if (GMIME_IS_MULTIPART(child) || (child_type && g_mime_content_type_is_type(child_type, "text", "*"))) {
            chosen = child;
          }
        }
        if (chosen) write_part(chosen, depth + 1);
        return;
      }
      for (int i = 0; i < count && !failure_; ++i) write_part(g_mime_multipart_get_part(multipart, i), depth + 1);
      return;
    }
    if (!GMIME_IS_PART(part)) return;
    auto* leaf = GMIME_PART(part);
    const char* file_name = g_mime_part_get_filename(leaf);
    GMimeContentType* type = g_mime_object_get_content_type(part);
    const bool text = type && g_mime_content_type_is_type(type, "text", "plain");
    const bool html = type && g_mime_content_type_is_type(type, "text", "html");
    if (g_mime_part_is_attachment(leaf) || (!text && !html)) {
      if (file_name && *file_name) attachments_.push_back(valid_utf8(file_name));
      return;
    }
    std::string body = decoded(leaf, type);
    // Mail travels with CRLF line ends; the page's lines end with LF alone.
    std::erase(body, '\r');
    // A mailbox escapes a body line starting with "From " as ">From " (mboxo, mboxrd): undone.
    if (mailbox_) {
      if (body.starts_with(">From ")) body.erase(0, 1);
      for (std::size_t at = 0; (at = body.find("\n>From ", at)) != std::string::npos;) body.erase(++at, 1);
    }
    if (html) {
      auto visible = html_text(body);
      if (!visible) {
        failure_ = std::move(visible.error());
        return;
      }
      body = std::move(*visible);
    }
    if (!body.empty()) {
      text_ += body;
      if (text_.back() != '\n') text_ += '\n';
    }
  }

  // The text a browser shows of an HTML part (already UTF-8), through the web pages' reader:
  // its headings stay as Markdown heading lines. A part the HTML reader refuses (nested too
  // deep) gives no text, and the rest of the message or mailbox is still read; a stop or a
  // bound passed ends the reading.
  std::expected<std::string, DocumentError> html_text(std::string_view utf8) const {
    std::vector<ExtractedPage> parts;
    std::uint64_t text_left = limits::max_text_bytes;
    const HtmlDocument document{utf8, false, std::nullopt, true};
    if (auto appended = append_html_parts(document, input_.stop, text_left, limits::max_text_bytes, parts);
        !appended) {
      if (appended.error().kind() == DocumentError::Kind::DocumentFailed) return std::string();
      return std::unexpected(std::move(appended.error()));
    }
    std::string out;
    for (const ExtractedPage& part : parts) {
      if (part.text.empty()) continue;
      if (!out.empty()) out += "\n\n";
      out += part.text;
    }
    return out;
  }

  // The part's content without its transfer encoding, in UTF-8. A part that names no charset
  // (or one iconv does not know) is read as UTF-8 when it is, else as Windows-1252, the code
  // page of Italian mail written on Windows.
  static std::string decoded(GMimePart* part, GMimeContentType* type) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (content == nullptr) return {};
    GPtr<GMimeStream> raw(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(content, raw.get()) < 0) return {};
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(raw.get()));
    if (bytes == nullptr || bytes->len == 0) return {};
    const std::string_view data(reinterpret_cast<const char*>(bytes->data), bytes->len);
    const char* charset = type ? g_mime_content_type_get_parameter(type, "charset") : nullptr;
    std::string from = charset ? charset : "";
    for (char& c : from) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (from.empty() || from == "utf-8" || from == "us-ascii" || from == "utf8") {
      if (g_utf8_validate(data.data(), static_cast<gssize>(data.size()), nullptr)) return valid_utf8(data);
      from = "windows-1252";
    }
    gsize written = 0;
    GError* error = nullptr;
    GString_ converted(g_convert_with_fallback(data.data(), static_cast<gssize>(data.size()), "UTF-8",
                                               from.c_str(), "\xEF\xBF\xBD", nullptr, &written, &error));
    if (error) g_error_free(error);
    if (!converted) {
      error = nullptr;
      converted.reset(g_convert_with_fallback(data.data(), static_cast<gssize>(data.size()), "UTF-8", "WINDOWS-1252",
                                              "\xEF\xBF\xBD", nullptr, &written, &error));
      if (error) g_error_free(error);
      if (!converted) return valid_utf8(data);
    }
    return valid_utf8(std::string_view(converted.get(), written));
  }

  const ReaderInput& input_;
  std::string text_;
  std::vector<std::string> attachments_;
  std::uint64_t total_ = 0;
  std::size_t parts_ = 0;
  bool mailbox_ = false;
  std::optional<DocumentError> failure_;
};

}  // namespace

ReaderResult read_mail(const ReaderInput& input) {
  MailReader reader(input);
  return reader.run();
}

}  // namespace corvia::documents::readers
