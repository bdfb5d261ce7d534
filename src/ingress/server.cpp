// The ingress's frame: its router, the body reader, the answers and the agents' authentication.
#include <limits>
#include <string>

#include "base/json.hpp"
#include "ingress/ingress.hpp"
#include "ingress/wire.hpp"
#include "store/frame/space.hpp"
#include "store/inventory/agents.hpp"

namespace kestrane::ingress {

namespace {

// Matched with its capital B and trailing space exactly as written; authenticate also strips this
// many bytes to reach the credential.
constexpr std::string_view kBearer = "Bearer ";
// "Bearer " and at least one byte of credential.
constexpr std::size_t kMinAuthorization = 8;

// The JSON library's complaint without its "[json.exception…] " label and without the bytes it
// read up to the fault.
std::string parser_message(const std::exception& e) {
  std::string_view w = e.what();
  if (w.starts_with("[json.exception.")) {
    if (auto cut = w.find("] "); cut != std::string_view::npos) w.remove_prefix(cut + 2);
  }
  if (auto cut = w.find("; last read:"); cut != std::string_view::npos) w = w.substr(0, cut);
  return std::string(w);
}

}  // namespace

// Each route captures this, so a Server must stay at one address for as long as its router can be
// called.
Server::Server(store::Store& st, base::Logger& log) : st_(st), log_(log) {
  // The patterns are fixed and distinct: registering them cannot fail.
  (void)mux_.handle("POST /agent/v1/enrol",
                    [this](http::Request& r, http::ResponseWriter& w) { enrol(r, w); });
  (void)mux_.handle("POST /agent/v1/push",
                    [this](http::Request& r, http::ResponseWriter& w) { push(r, w); });
  (void)mux_.handle("POST /agent/v1/inventory",
                    [this](http::Request& r, http::ResponseWriter& w) { inventory(r, w); });
}

// A null log selects the default logger. Building on the heap keeps the address that the routes
// captured stable while ownership moves.
std::unique_ptr<Server> New(store::Store& st, base::Logger* log) {
  return std::make_unique<Server>(st, log ? *log : base::default_logger());
}

// The checks run from cheap to costly: size, then depth, then syntax. The result is a view into
// body, so the caller must keep those bytes alive while using it.
base::Result<std::string_view> firstValue(std::string_view body, std::size_t limit) {
  if (body.size() > limit) {
    return base::fail(base::ErrKind::invalid,
                      "the body is larger than " + std::to_string(limit) + " bytes");
  }
  // The JSON library reads any depth, but its printer and comparisons recurse: a value nested
  // a million deep would end the process in whatever touched it next.
  if (base::json_depth(body) > base::kMaxJSONDepth) {
    return base::fail(base::ErrKind::invalid,
                      "nested deeper than " + std::to_string(base::kMaxJSONDepth) + " levels");
  }
  std::string_view text = body;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // The cut comes before accept because accept wants its whole input to be one value: {"a":1}
  // followed by other text would be refused without it.
  text = text.substr(0, base::json_value_end(text));
  if (nlohmann::json::accept(text)) return text;
  // Parsed again only for the reader's account of what is wrong.
  try {
    const nlohmann::json parsed = nlohmann::json::parse(text);
    (void)parsed;
  } catch (const std::exception& e) {
    return base::fail(base::ErrKind::invalid, parser_message(e));
  }
  // Reached only if parse does not throw on a text that accept refused; the text still counts as a
  // failure.
  return base::fail(base::ErrKind::invalid, "not a JSON value");
}

// accept built no value, so the text is parsed here. The returned value owns its data and does not
// depend on body afterwards.
base::Result<nlohmann::json> firstJSON(std::string_view body, std::size_t limit) {
  auto text = firstValue(body, limit);
  if (!text) return base::fail(text.error());
  try {
    return nlohmann::json::parse(*text);
  } catch (const std::exception& e) {
    return base::fail(base::ErrKind::invalid, parser_message(e));
  }
}

namespace {

base::Error wrongType(std::string_view key, std::string_view want, const nlohmann::json& got) {
  return base::Error(base::ErrKind::invalid, std::string(key) + ": " + std::string(want) +
                                                 " is expected, not " + got.type_name());
}

// The pointer leads into body and lasts only while body is unchanged. An array or a number also
// yields nullptr, as if the key were absent, so objectBody is what tells a wrong body from an
// empty one.
const nlohmann::json* present(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

base::Result<void> objectBody(const nlohmann::json& body) {
  if (body.is_object() || body.is_null()) return {};
  return base::fail(base::ErrKind::invalid,
                    std::string("a JSON object is expected, not ") + body.type_name());
}

base::Result<void> member(const nlohmann::json& body, std::string_view key, std::string& out) {
  const nlohmann::json* v = present(body, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return base::fail(wrongType(key, "a string", *v));
  // Written only after the type check, so a failure leaves out as it was.
  out = v->get<std::string>();
  return {};
}

base::Result<void> member(const nlohmann::json& body, std::string_view key, int& out) {
  const nlohmann::json* v = present(body, key);
  if (v == nullptr) return {};
  std::int64_t n = 0;
  bool fits = false;
  // Unsigned is tested first because the library counts unsigned values as integers too. The
  // comparison stays in 64 unsigned bits, where a huge value cannot wrap to a negative one:
  // 3000000000 exceeds 2147483647 and is refused. -5 takes the signed branch, and 1.5 takes
  // neither, so fits stays false.
  if (v->is_number_unsigned()) {
    fits = v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    n = fits ? static_cast<std::int64_t>(v->get<std::uint64_t>()) : 0;
  } else if (v->is_number_integer()) {
    n = v->get<std::int64_t>();
    fits = n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max();
  }
  if (!fits) return base::fail(wrongType(key, "a whole number within 32 bits", *v));
  out = static_cast<int>(n);
  return {};
}

base::Result<void> objectMember(const nlohmann::json& body, std::string_view key,
                                nlohmann::json& out) {
  const nlohmann::json* v = present(body, key);
  if (v == nullptr) return {};
  if (!v->is_object()) return base::fail(wrongType(key, "an object", *v));
  out = *v;
  return {};
}

void answer(http::ResponseWriter& w, int status, const base::JsonObject& body) {
  http::reply(w, status, "application/json; charset=utf-8", body.text() + "\n");
}

// One status argument feeds both the response and the body, so the two cannot disagree.
void refuse(http::ResponseWriter& w, int status, std::string_view message) {
  answer(w, status, base::JsonObject().str("error", message).num("status", status));
}

void refuseStore(http::ResponseWriter& w, int status, const base::Error& err) {
  // A full disk overrides the caller's status and hides the store's own text; Retry-After is set
  // before refuse answers.
  if (!store::isDiskFull(err)) return refuse(w, status, err.message());
  w.headers().set("Retry-After", std::to_string(store::kDiskFullRetrySeconds));
  refuse(w, 503, store::kDiskFullWords);
}

std::optional<store::Agent> authenticate(store::Store& st, const http::Request& r,
                                         http::ResponseWriter& w) {
  const std::string_view auth = r.header("Authorization");
  // "Bearer " alone is 7 bytes and fails the length test, so the lookup below gets at least one
  // byte. On an empty result the caller must return without answering again.
  if (auth.size() < kMinAuthorization || !auth.starts_with(kBearer)) {
    w.headers().set("WWW-Authenticate", "Bearer realm=\"kestrane-agent\"");
    refuse(w, 401, "an agent credential is required");
    return std::nullopt;
  }
  auto agent = store::AgentByCredential(st, auth.substr(kBearer.size()));
  if (!agent) {
    refuse(w, 401, "the credential is not valid");
    return std::nullopt;
  }
  return std::move(*agent);
}

}  // namespace kestrane::ingress
