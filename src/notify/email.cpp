// The e-mail channel and plain mail: both build a whole message and hand it to the SMTP
// conversation.
#include <fmt/format.h>

#include <ctime>

#include "base/text.hpp"
#include "notify/internal.hpp"
#include "platform/crypto/crypto.hpp"

namespace kestrane::notify {

// Each byte must be printable ASCII for the text to pass through as it is; one that is not sends
// the whole text into base64. Subjects built by Email::Send carry an emoji, so they take the
// encoded form, while a subject such as "Weekly report" given to SendPlain stays readable.
std::string mimeHeader(std::string_view text) {
  bool plain = true;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f) plain = false;
  }
  if (plain) return std::string(text);
  return "=?utf-8?B?" + platform::base64_std(text) + "?=";
}

// Each non-empty result ends with CRLF, so it can be placed straight into the extra part of
// header_block. Level 3 adds nothing, which leaves the mail at normal priority.
std::string importance(int urgency) {
  if (urgency >= 4) return "X-Priority: 1\r\nImportance: high\r\n";
  if (urgency == 1 || urgency == 2) return "X-Priority: 5\r\nImportance: low\r\n";
  return "";
}

// The day and month names are fixed English tables rather than strftime output, because mail dates
// must not follow the process locale. The tables start at Sunday and January to match tm_wday and
// tm_mon, which count from 0.
std::string mailDate(base::Time t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = static_cast<std::time_t>(base::to_unix(t));
  std::tm tm{};
  // localtime_r fills the local tm, so sends on several threads do not share the static buffer
  // that localtime uses.
  localtime_r(&secs, &tm);
  // The offset becomes whole minutes, and its sign is taken off before it is split into hours and
  // minutes. For -12600 seconds, off is -210, then 210 with sign '-', which prints as "-0330".
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", days[tm.tm_wday],
                     tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, sign, off / 60, off % 60);
}

namespace {

// SMTP lines end in CRLF, while Message::Text ends its lines with a bare line feed, which is the
// input expected here. "a\nb\n" becomes "a\r\nb\r\n".
std::string crlf(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 32);
  for (char c : body) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The header block; extra goes between X-Mailer and the blank line.
std::string header_block(const Mail& relay, const std::vector<std::string>& to,
                         std::string_view subject, std::string_view extra) {
  // The last "\r\n" is the blank line that ends the headers, so extra must be empty or end with
  // its own CRLF; otherwise the body would run on from the headers.
  return "From: " + relay.from + "\r\nTo: " + base::join(to, ", ") +
         "\r\nSubject: " + mimeHeader(subject) + "\r\nDate: " + mailDate(base::now()) +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nX-Mailer: "
         "Kestrane\r\n" +
         std::string(extra) + "\r\n";
}

// All members are const after construction, so Send works on local strings only and concurrent
// sends do not disturb each other.
class Email final : public Notifier {
 public:
  Email(std::vector<std::string> to, std::string subject, Mail relay, bool own_relay, Client c)
      : to_(std::move(to)),
        subject_(std::move(subject)),
        relay_(std::move(relay)),
        own_relay_(own_relay),
        client_(std::move(c)) {}

  std::string Kind() const override { return "email"; }

  base::Result<void> Send(const base::Context& ctx, const Message& m) override {
    std::string subject = emoji(m.Kind, m.Severity) + " " + m.Head();
    // The configured subject is a prefix: with "Ops", a test of severity "info" titled "Disk"
    // gives "Ops", the information symbol, then "[TEST] Disk".
    if (!subject_.empty()) subject = subject_ + " " + subject;
    int urgency = urgencyOf(m);
    std::string msg =
        header_block(relay_, to_, subject,
                     importance(urgency) + fmt::format("X-Kestrane-Urgency: {}\r\n", urgency)) +
        crlf(m.Text());
    // The service's own relay is the operators' choice; only a channel's own relay is held to
    // the address guard.
    return detail::smtp_send(ctx, relay_, to_, msg, client_, own_relay_);
  }

 private:
  const std::vector<std::string> to_;
  const std::string subject_;
  const Mail relay_;
  const bool own_relay_;
  const Client client_;
};

}  // namespace

// The guarded argument is true here, so a guard set in the client applies to whatever relay the
// caller passes.
base::Result<void> SendPlain(const base::Context& ctx, const Mail& relay,
                             const std::vector<std::string>& to, std::string_view subject,
                             std::string_view body, const Client& client) {
  if (!relay.Configured()) return base::fail("mail is not configured: set mail.smtp and mail.from");
  std::string msg = header_block(relay, to, subject, "") + crlf(body);
  return detail::smtp_send(ctx, relay, to, msg, client, true);
}

namespace detail {

base::Result<std::unique_ptr<Notifier>> new_email(const Fields& f, const Mail& mail, Client c) {
  std::vector<std::string> to;
  std::string subject;
  Mail own;
  if (auto r = f.strings("to", &to); !r) return base::fail(r.error());
  if (auto r = f.str("subject", &subject); !r) return base::fail(r.error());
  if (auto r = f.str("smtp", &own.smtp); !r) return base::fail(r.error());
  if (auto r = f.str("from", &own.from); !r) return base::fail(r.error());
  if (auto r = f.str("user", &own.user); !r) return base::fail(r.error());
  if (auto r = f.str("password", &own.password); !r) return base::fail(r.error());
  if (to.empty()) return base::fail(base::ErrKind::invalid, "email: at least one recipient (to)");
  // A channel that names an SMTP server uses only its own four settings, so the service's user and
  // password never go to that server. Without one, the service's relay is copied and only the
  // sender may be replaced; a user or password given alone has no effect.
  Mail relay;
  bool own_relay = !own.smtp.empty();
  if (own_relay) {
    if (own.from.empty()) {
      return base::fail(base::ErrKind::invalid,
                        "email: a sender address (from) goes with the relay");
    }
    relay = own;
  } else {
    relay = mail;
    if (!own.from.empty()) relay.from = own.from;
  }
  if (!relay.Configured()) {
    return base::fail(base::ErrKind::invalid,
                      "email: no relay: give this channel an SMTP server and a sender, or set "
                      "mail.smtp and mail.from in kestrane.yaml");
  }
  return std::make_unique<Email>(std::move(to), std::move(subject), std::move(relay), own_relay,
                                 std::move(c));
}

}  // namespace detail

}  // namespace kestrane::notify
