/*
 * Sends a message to a Matrix room as one JSON event through an HTTP PUT. new_matrix reads and
 * checks the settings, and the channel it builds makes a fresh transaction id for each Send, puts
 * it with the room into the URL, and sends the text in both plain and HTML form. The transaction
 * counter is the only state that changes between sends.
 */
#include <atomic>
#include <charconv>

#include "base/json.hpp"
#include "base/text.hpp"
#include "notify/internal.hpp"

namespace kestrane::notify::detail {

namespace {

// A 64-bit value needs at most 13 digits in base 36, so the buffer cannot run out and the error
// code needs no test. to_chars writes no terminator, hence the length from r.ptr; 35 gives "z" and
// 36 gives "10".
std::string base36(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 36);
  return std::string(buf, r.ptr);
}

// Escapes a URL path segment: letters, digits and - _ . ~ $ & + : = @ stay.
std::string path_segment(std::string_view s) { return base::percent_encode(s, "$&+:=@"); }

// One pass over the input means the "&" of an inserted entity is not escaped again: "a<b" becomes
// "a&lt;b". The double quote is included because URLs are placed inside href="...".
std::string escape_html(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Line breaks are written as <br/>, and the links follow on the same row, parted by a middle dot.
std::string matrix_html(const Message& m) {
  std::string out = "<b>" + escape_html(m.Head()) + "</b>";
  for (const auto& l : m.Lines) out += "<br/>" + escape_html(l);
  if (!m.URL.empty()) out += "<br/><a href=\"" + escape_html(m.URL) + "\">the incident</a>";
  for (const auto& l : m.Links) {
    out += " \u00B7 <a href=\"" + escape_html(l.URL) + "\">" + escape_html(l.Text) + "</a>";
  }
  return out;
}

class Matrix final : public Notifier {
 public:
  Matrix(std::string server, std::string token, std::string room, Client c)
      : server_(std::move(server)),
        token_(std::move(token)),
        room_(std::move(room)),
        client_(std::move(c)) {}

  std::string Kind() const override { return "matrix"; }

  base::Result<void> Send(const base::Context& ctx, const Message& m) override {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    // The counter keeps two sends of the same nanosecond apart.
    uint64_t n = counter_.fetch_add(1) + 1;
    // A homeserver takes a repeated transaction id for a repeat of the same request, so each event
    // needs a new one. The time part tells runs apart, since the counter restarts with each
    // channel object.
    std::string txn = base36(static_cast<uint64_t>(nanos)) + "-" + base36(n);
    // Escaping keeps a "/" or "?" in the room from changing the path: "!a:b" becomes "%21a:b".
    std::string url = trim_slashes(server_) + "/_matrix/client/v3/rooms/" + path_segment(room_) +
                      "/send/m.room.message/" + path_segment(txn);
    base::JsonObject doc;
    // Levels 3 to 5 go out as ordinary text and 1 and 2 as notices, so by default a warning is
    // text and a recovery a notice.
    doc.str("msgtype", urgencyOf(m) >= 3 ? "m.text" : "m.notice")
        .str("body", m.Text())
        .str("format", "org.matrix.custom.html")
        .str("formatted_body", matrix_html(m));
    Headers extra;
    set_header(extra, "Authorization", "Bearer " + token_);
    return send_json(ctx, client_, "PUT", url, extra, doc.text());
  }

 private:
  const std::string server_, token_, room_;
  const Client client_;
  std::atomic<uint64_t> counter_{0};
};

}  // namespace

base::Result<std::unique_ptr<Notifier>> new_matrix(const Fields& f, Client c) {
  std::string server, token, room;
  if (auto r = f.str("server", &server); !r) return base::fail(r.error());
  if (auto r = f.str("token", &token); !r) return base::fail(r.error());
  if (auto r = f.str("room", &room); !r) return base::fail(r.error());
  // A missing server is still empty here and fails this test too, so it needs no check of its own.
  if (!server.starts_with("https://") && !server.starts_with("http://")) {
    return base::fail(base::ErrKind::invalid, "matrix: server must be the homeserver's URL");
  }
  if (token.empty() || room.empty()) {
    return base::fail(base::ErrKind::invalid, "matrix: a token and a room are required");
  }
  return std::make_unique<Matrix>(std::move(server), std::move(token), std::move(room),
                                  std::move(c));
}

}  // namespace kestrane::notify::detail
