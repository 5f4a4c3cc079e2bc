#include "documents/readers/mail.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// --- Streams over our own memory ----------------------------------------------------------------
// GMime's memory stream copies the bytes it is made from, and grows its buffer by doubling as a
// part is decoded into it: two streams of our own instead. The parser reads the file through a
// view of the caller's bytes (its parts' contents are substreams of that view: nothing is copied
// while the file is parsed), and a part is decoded straight into the string that keeps its text.

// A read-only, seekable view of bytes that outlive it and every substream made of it.
struct ByteView {
  GMimeStream parent;
  const char* data;
  gint64 size;
};
struct ByteViewClass {
  GMimeStreamClass parent_class;
};

GType byte_view_get_type();

gint64 view_end(GMimeStream* stream) {
  return stream->bound_end != -1 ? stream->bound_end : reinterpret_cast<ByteView*>(stream)->size;
}

ssize_t view_read(GMimeStream* stream, char* buffer, size_t length) {
  const gint64 left = view_end(stream) - stream->position;
  if (left < 0) {
    errno = EINVAL;
    return -1;
  }
  const auto n = static_cast<size_t>(std::min<gint64>(left, static_cast<gint64>(length)));
  if (n > 0) {
    std::memcpy(buffer, reinterpret_cast<ByteView*>(stream)->data + stream->position, n);
    stream->position += static_cast<gint64>(n);
  }
  return static_cast<ssize_t>(n);
}

ssize_t view_write(GMimeStream*, const char*, size_t) {
  errno = EBADF;
  return -1;
}

int view_nothing(GMimeStream*) { return 0; }

gboolean view_eos(GMimeStream* stream) { return stream->position >= view_end(stream); }

gint64 view_seek(GMimeStream* stream, gint64 offset, GMimeSeekWhence whence) {
  gint64 target = stream->position;
  switch (whence) {
    case GMIME_STREAM_SEEK_SET: target = offset; break;
    case GMIME_STREAM_SEEK_CUR: target = stream->position + offset; break;
    case GMIME_STREAM_SEEK_END: target = view_end(stream) + offset; break;
  }
  if (target < stream->bound_start || target > view_end(stream)) {
    errno = EINVAL;
    return -1;
  }
  stream->position = target;
  return target;
}

gint64 view_tell(GMimeStream* stream) { return stream->position; }

gint64 view_length(GMimeStream* stream) { return view_end(stream) - stream->bound_start; }

GMimeStream* view_new(const char* data, gint64 size, gint64 start, gint64 end) {
  auto* view = static_cast<ByteView*>(g_object_new(byte_view_get_type(), nullptr));
  view->data = data;
  view->size = size;
  g_mime_stream_construct(&view->parent, start, end);
  return &view->parent;
}

GMimeStream* view_substream(GMimeStream* stream, gint64 start, gint64 end) {
  const auto* view = reinterpret_cast<ByteView*>(stream);
  return view_new(view->data, view->size, start, end);
}

void byte_view_class_init(gpointer klass, gpointer) {
  auto* stream = static_cast<GMimeStreamClass*>(klass);
  stream->read = view_read;
  stream->write = view_write;
  stream->flush = view_nothing;
  stream->close = view_nothing;
  stream->eos = view_eos;
  stream->reset = view_nothing;
  stream->seek = view_seek;
  stream->tell = view_tell;
  stream->length = view_length;
  stream->substream = view_substream;
}

GType byte_view_get_type() {
  static const GType type = g_type_register_static_simple(GMIME_TYPE_STREAM, "CorviaByteView", sizeof(ByteViewClass),
                                                          byte_view_class_init, sizeof(ByteView), nullptr,
                                                          static_cast<GTypeFlags>(0));
  return type;
}

// A stream that appends what is written to it to a string (which outlives the stream).
struct StringSink {
  GMimeStream parent;
  std::string* out;
};
struct StringSinkClass {
  GMimeStreamClass parent_class;
};

ssize_t sink_write(GMimeStream* stream, const char* buffer, size_t length) {
  std::string& out = *reinterpret_cast<StringSink*>(stream)->out;
  if (out.size() + length > limits::max_text_bytes + (1u << 20)) {
    // Past the text bound: the reader refuses the message, and decoding stops here.
    errno = EFBIG;
    return -1;
  }
  out.append(buffer, length);
  stream->position += static_cast<gint64>(length);
  return static_cast<ssize_t>(length);
}

ssize_t sink_read(GMimeStream*, char*, size_t) { return 0; }
gboolean sink_eos(GMimeStream*) { return TRUE; }
gint64 sink_seek(GMimeStream*, gint64, GMimeSeekWhence) {
  errno = ESPIPE;
  return -1;
}
gint64 sink_tell(GMimeStream* stream) { return stream->position; }
gint64 sink_length(GMimeStream*) { return -1; }
GMimeStream* sink_substream(GMimeStream*, gint64, gint64) { return nullptr; }

void string_sink_class_init(gpointer klass, gpointer) {
  auto* stream = static_cast<GMimeStreamClass*>(klass);
  stream->read = sink_read;
  stream->write = sink_write;
  stream->flush = view_nothing;
  stream->close = view_nothing;
  stream->eos = sink_eos;
  stream->reset = view_nothing;
  stream->seek = sink_seek;
  stream->tell = sink_tell;
  stream->length = sink_length;
  stream->substream = sink_substream;
}

GType string_sink_get_type() {
  static const GType type = g_type_register_static_simple(GMIME_TYPE_STREAM, "CorviaStringSink",
                                                          sizeof(StringSinkClass), string_sink_class_init,
                                                          sizeof(StringSink), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

GMimeStream* sink_new(std::string& out) {
  auto* sink = static_cast<StringSink*>(g_object_new(string_sink_get_type(), nullptr));
  sink->out = &out;
  g_mime_stream_construct(&sink->parent, 0, -1);
  return &sink->parent;
}

// A mailbox escapes a body line starting with "From " as ">From " (mboxo, mboxrd): undone in
// `text` from `start` on, in place.
void unescape_from_lines(std::string& text, std::size_t start) {
  std::size_t to = start;
  for (std::size_t from = start; from < text.size(); ++from) {
    const bool line_start = from == start || text[from - 1] == '\n';
    if (line_start && text.compare(from, 6, ">From ") == 0) continue;
    text[to++] = text[from];
  }
  text.resize(to);
}

// --- Messages ---------------------------------------------------------------------------------

class MailReader {
 public:
  explicit MailReader(const ReaderInput& input) : input_(input) {}

  ReaderResult run() {
    if (input_.stop.stop_requested()) return std::unexpected(DocumentError::stopped());
    init_gmime();
    GPtr<GMimeStream> stream(view_new(input_.bytes.data(), static_cast<gint64>(input_.bytes.size()), 0, -1));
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
    if (html) {
      std::string body;
      append_decoded(leaf, type, body);
      clean(body, 0);
      append_html_text(body);
    } else {
      // The text goes straight to the message's text, and is cleaned where it lies.
      const std::size_t start = text_.size();
      append_decoded(leaf, type, text_);
      clean(text_, start);
      if (text_.size() > start && text_.back() != '\n') text_ += '\n';
    }
  }

  // Mail travels with CRLF line ends; the page's lines end with LF alone. A mailbox's escaped
  // "From " lines are undone.
  void clean(std::string& text, std::size_t start) const {
    text.erase(std::remove(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), '\r'), text.end());
    if (mailbox_) unescape_from_lines(text, start);
  }

  // The text a browser shows of an HTML part (already UTF-8), through the web pages' reader, its
  // parts appended to the message's text one by one: its headings stay as Markdown heading
  // lines. A part the HTML reader refuses (nested too deep) gives no text, and the rest of the
  // message or mailbox is still read; a stop or a bound passed ends the reading (failure_).
  void append_html_text(std::string& utf8) {
    std::vector<ExtractedPage> parts;
    std::uint64_t text_left = limits::max_text_bytes;
    const HtmlDocument document{utf8, false, std::nullopt, true};
    if (auto appended = append_html_parts(document, input_.stop, text_left, limits::max_text_bytes, parts);
        !appended) {
      if (appended.error().kind() != DocumentError::Kind::DocumentFailed) failure_ = std::move(appended.error());
      return;
    }
    std::string().swap(utf8);  // the page is read: its bytes go before the text grows
    bool any = false;
    for (ExtractedPage& part : parts) {
      if (part.text.empty()) continue;
      if (any) text_ += "\n\n";
      text_ += part.text;
      std::string().swap(part.text);
      any = true;
    }
    if (any && text_.back() != '\n') text_ += '\n';
  }

  // The part's content without its transfer encoding, in UTF-8, appended to `out`. A part that
  // names no charset (or one iconv does not know) is read as UTF-8 when it is, else as
  // Windows-1252, the code page of Italian mail written on Windows.
  static void append_decoded(GMimePart* part, GMimeContentType* type, std::string& out) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (content == nullptr) return;
    const std::size_t start = out.size();
    // Decoding gives at most the encoded length (base64 three quarters of it): room for it once,
    // rather than a string that doubles and copies itself as it grows. Pages reserved and never
    // written are not taken from the system.
    if (GMimeStream* encoded = g_mime_data_wrapper_get_stream(content)) {
      const gint64 length = g_mime_stream_length(encoded);
      if (length > 0) out.reserve(start + static_cast<std::size_t>(std::min<gint64>(length, limits::max_text_bytes)));
    }
    GPtr<GMimeStream> sink(sink_new(out));
    if (g_mime_data_wrapper_write_to_stream(content, sink.get()) < 0) {
      // A part past the text bound stays as far as it got, for the bound's check to refuse; a
      // part that does not decode gives nothing.
      if (out.size() - start <= limits::max_text_bytes) out.resize(start);
      return;
    }
    const std::string_view data(out.data() + start, out.size() - start);
    const char* charset = type ? g_mime_content_type_get_parameter(type, "charset") : nullptr;
    std::string from = charset ? charset : "";
    for (char& c : from) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (from.empty() || from == "utf-8" || from == "us-ascii" || from == "utf8") {
      // Valid UTF-8 (which holds no NUL for g_utf8_validate) stays where it was decoded.
      if (g_utf8_validate(data.data(), static_cast<gssize>(data.size()), nullptr)) return;
      from = "windows-1252";
    }
    const std::string raw(data);
    out.resize(start);
    gsize written = 0;
    GError* error = nullptr;
    GString_ converted(g_convert_with_fallback(raw.data(), static_cast<gssize>(raw.size()), "UTF-8", from.c_str(),
                                               "\xEF\xBF\xBD", nullptr, &written, &error));
    if (error) g_error_free(error);
    if (!converted) {
      error = nullptr;
      converted.reset(g_convert_with_fallback(raw.data(), static_cast<gssize>(raw.size()), "UTF-8", "WINDOWS-1252",
                                              "\xEF\xBF\xBD", nullptr, &written, &error));
      if (error) g_error_free(error);
      if (!converted) {
        out += valid_utf8(raw);
        return;
      }
    }
    out += valid_utf8(std::string_view(converted.get(), written));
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
