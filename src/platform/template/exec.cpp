// Values, sets and the executor.
#include <algorithm>

#include "platform/embedded/embedded.hpp"
#include "platform/template/internal.hpp"

namespace kestrane::platform::tmpl {

namespace {

// Runs parsed templates against JSON data and writes the escaped result to a sink. A Builder
// collects definitions, build() copies them into a SetData and has analyse() work out the
// escaping, and Set then looks up an entry by name and gives it to a fresh Exec. Exec walks the
// nodes recursively, with a variable stack, the current frame and an output buffer as shared
// state. Set::prepare() runs the same walk with marks in the data and records holes where they
// would be written, which Prepared::fill() later fills with real values. Errors come back as
// results that name file, line and template.
const nlohmann::json& null_json() {
  static const nlohmann::json n;
  return n;
}

// Decides if, with, and, or and not. Null, false, zero, empty text and empty containers are false;
// the text "0" is true, and so is NaN, since NaN != 0 holds.
bool truth(const Value& v) {
  const auto& j = v.json();
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return false;
    case nlohmann::json::value_t::boolean:
      return j.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return j.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return j.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return j.get<double>() != 0;
    case nlohmann::json::value_t::string:
      return !j.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return !j.empty();
    default:
      return false;
  }
}

// Names a type for error messages. The integer, unsigned and float types share the default case.
// Safe HTML is stored as a JSON string and would be called "text" here, so callers that care test
// is_safe_html() first.
const char* kind_name(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "text";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// -1, 0, 1 for two numbers.
int num_cmp(const nlohmann::json& a, const nlohmann::json& b) {
  // Integers are compared without going through double, which would merge large neighbours. The
  // signs are settled first because signed and unsigned storage can meet: for -1 against
  // 18446744073709551615, an is true and bn false, so the result is -1.
  if (!a.is_number_float() && !b.is_number_float()) {
    bool an = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    bool bn = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (an != bn) return an ? -1 : 1;
    if (an) {
      auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
      return x < y ? -1 : x > y;
    }
    // Neither number is negative here, so both fit std::uint64_t exactly, whichever way they are
    // stored.
    auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
    return x < y ? -1 : x > y;
  }
  // One float makes the comparison a double one, so 9007199254740993 and 9007199254740992.0
  // compare as equal. NaN would come out as 0, equal to everything, so callers must sort it out
  // beforehand.
  double x = a.get<double>(), y = b.get<double>();
  return x < y ? -1 : x > y ? 1 : 0;
}

// Deep equality behind eq and ne. Numbers are compared by value before the types are, so 1 equals
// 1.0, while NaN equals nothing, itself included. Values nested deeper than kMaxJsonDepth count as
// unequal, which bounds the recursion.
bool equal(const nlohmann::json& a, const nlohmann::json& b, int depth) {
  if (depth > kMaxJsonDepth) return false;
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() && std::isnan(a.get<double>())) return false;
    if (b.is_number_float() && std::isnan(b.get<double>())) return false;
    return num_cmp(a, b) == 0;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!equal(a[i], b[i], depth + 1)) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Objects keep their keys sorted, so two equal objects yield the same keys in step and one
      // parallel pass is enough. The size check above keeps jt from running past the end.
      for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
        if (it.key() != jt.key() || !equal(it.value(), jt.value(), depth + 1)) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    default:
      return true;
  }
}

constexpr size_t kFlushAt = 8192;

// How a node list ended. brk and cont travel up through the enclosing lists to the nearest range,
// which consumes them; call() drops them, so they never leave a template.
enum class Flow { normal, brk, cont };

// The state of a single run. It keeps references and spans rather than copies, so the set, sink,
// pieces and marks must outlive it, and flushed_ is never reset, so each run needs a new object.
class Exec {
 public:
  Exec(const SetData& set, Sink& sink, std::span<const std::string> pieces = {})
      : set_(set), sink_(sink), pieces_(pieces) {
    // list() flushes after the node that brings the buffer to kFlushAt, so the buffer overshoots
    // by that node's output. The spare 1024 bytes absorb a small overshoot without reallocating.
    buf_.reserve(kFlushAt + 1024);
  }

  // Records the holes of a prepared page instead of writing the marks' values.
  void record(std::span<const std::string> marks, std::vector<Hole>& holes,
              std::vector<bool>& written, std::vector<bool>& tested) {
    // Setting marks_ is what switches recording on, since mark_of() finds nothing while it is
    // empty. This has to come before run(), and the vectors passed in must stay alive until the
    // run ends.
    marks_ = marks;
    holes_ = &holes;
    written_ = &written;
    tested_ = &tested;
    written.assign(marks.size(), false);
    tested.assign(marks.size(), false);
  }

  base::Result<void> run(const Instance& inst, const Value& data) {
    auto r = call(inst, data, 0);
    // Flushes after a failure too, so the sink may already hold part of a page when an error is
    // returned. The template's error takes precedence over one from this flush.
    auto f = flush();
    if (!r) return r;
    return f;
  }

 private:
  // Where execution stands: the running instance and the line of its latest node. fail_at() reads
  // it, so it must be set before anything can fail.
  struct Frame {
    const Instance* inst;
    int line;
  };

  base::Error fail_at(std::string_view what) const {
    const Def& d = *frame_.inst->def;
    return base::Error(base::ErrKind::invalid, d.file + ":" + std::to_string(frame_.line) +
                                                   ": template \"" + d.name +
                                                   "\": " + std::string(what));
  }

  base::Result<void> flush() {
    if (buf_.empty()) return base::ok();
    // Counted before the buffer is cleared, so that flushed_ + buf_.size() stays the offset of the
    // next byte in the whole output, whatever was flushed in between. Hole offsets rely on this.
    flushed_ += buf_.size();
    auto r = sink_.write(buf_);
    buf_.clear();
    return r;
  }

  // Runs one template with its own "$" and its own variables. Recursion is cut off by depth: the
  // entry template runs at 0, and a call at depth 101 fails with the message pointing at the
  // calling line, as the frame hasn't changed yet.
  base::Result<void> call(const Instance& inst, const Value& data, int depth) {
    if (depth > kMaxCalls) return std::unexpected(fail_at("template calls nested too deep"));
    Frame saved = frame_;
    size_t saved_base = base_;
    frame_ = Frame{&inst, 0};
    // Variable searches stop at base_, so the callee can't see or assign its caller's variables,
    // though both live on the same stack.
    base_ = vars_.size();
    vars_.emplace_back("$", data);
    auto r = list(inst.def->body, data, depth);
    vars_.resize(base_);
    base_ = saved_base;
    if (r) frame_ = saved;  // a failure keeps the frame that failed for the message
    if (!r) return std::unexpected(r.error());
    return base::ok();
  }

  base::Result<Flow> list(const std::vector<Node>& nodes, const Value& dot, int depth) {
    for (const auto& n : nodes) {
      auto r = node(n, dot, depth);
      if (!r) return r;
      // A break or continue skips the remaining nodes and is handed to the caller, which is how it
      // gets out of nested if and with bodies.
      if (*r != Flow::normal) return r;
      if (buf_.size() >= kFlushAt) {
        auto f = flush();
        if (!f) return std::unexpected(f.error());
      }
    }
    return Flow::normal;
  }

  base::Result<Flow> node(const Node& n, const Value& dot, int depth) {
    // Set before the node is evaluated, so that an error inside it reports this line.
    frame_.line = n.line;
    switch (n.kind) {
      case Node::Kind::text:
        buf_ += n.text;
        return Flow::normal;
      case Node::Kind::action: {
        auto v = pipeline(n.pipe, dot);
        if (!v) return std::unexpected(v.error());
        // A declaration or assignment writes nothing. The variable stays on the stack until the
        // enclosing if, with, range or template cuts it back.
        if (!n.pipe.decl.empty()) return Flow::normal;
        // The escaping belongs to the instance, not to the node, so one definition analysed from
        // two contexts can escape the same action differently.
        const Esc esc = frame_.inst->esc[static_cast<size_t>(n.id)];
        if (const int k = mark_of(*v); k >= 0 && esc != Esc::none) {
          // The mark itself isn't written; only the position is kept. If "<p>" is all the output
          // so far, the offset is 3, and the next fixed byte will also land at 3.
          holes_->push_back(Hole{flushed_ + buf_.size(), static_cast<size_t>(k), esc});
          (*written_)[static_cast<size_t>(k)] = true;
          return Flow::normal;
        }
        auto r = escape_value(esc, *v, buf_);
        if (!r) return std::unexpected(fail_at(r.error().message()));
        return Flow::normal;
      }
      case Node::Kind::if_:
      case Node::Kind::with: {
        // Taken before the pipeline runs, so a variable declared in the condition is visible in
        // both branches and gone afterwards.
        size_t mark = vars_.size();
        auto v = pipeline(n.pipe, dot);
        if (!v) return std::unexpected(v.error());
        // The branch taken depends on this value, so a mark used here is noted as tested.
        tested(*v);
        base::Result<Flow> r = Flow::normal;
        if (truth(*v)) {
          // with makes the value the new dot for its body only; the else branch keeps the outer
          // dot.
          r = list(n.body, n.kind == Node::Kind::with ? *v : dot, depth);
        } else {
          r = list(n.alt, dot, depth);
        }
        vars_.resize(mark);
        return r;
      }
      case Node::Kind::range:
        return range(n, dot, depth);
      case Node::Kind::brk:
        return Flow::brk;
      case Node::Kind::cont:
        return Flow::cont;
      case Node::Kind::call: {
        // A call without a pipeline passes null as the callee's data.
        Value arg;
        if (!n.pipe.cmds.empty()) {
          auto v = pipeline(n.pipe, dot);
          if (!v) return std::unexpected(v.error());
          arg = std::move(*v);
        }
        const Instance* callee = frame_.inst->callees[static_cast<size_t>(n.id)];
        auto r = call(*callee, arg, depth + 1);
        if (!r) return std::unexpected(r.error());
        return Flow::normal;
      }
    }
    return Flow::normal;
  }

  // Runs the body once per array element or object member, the latter in key order. Null counts as
  // empty, and other scalars are an error.
  base::Result<Flow> range(const Node& n, const Value& dot, int depth) {
    size_t mark = vars_.size();
    // The declarations are bound per element below.
    const Pipeline* pp = &n.pipe;
    // Uses eval_cmds() and not pipeline(), which would bind the whole container to the first
    // variable.
    auto v = eval_cmds(pp->cmds, dot);
    if (!v) return std::unexpected(v.error());
    const auto& j = v->json();
    if (!j.is_null() && !j.is_array() && !j.is_object()) {
      return std::unexpected(fail_at(std::string("can't range over a ") + kind_name(j)));
    }
    size_t nd = pp->decl.size();
    if (nd > 0) {
      for (size_t k = 0; k < nd; ++k) vars_.emplace_back(pp->decl[k], Value());
    }
    // With one variable it gets the element; with two, the first gets the index or key and the
    // second the element. Slots are addressed by index because the body can grow vars_ and move
    // its storage.
    auto bind = [&](Value key, const Value& elem) {
      if (nd == 1) vars_[mark].second = elem;
      if (nd == 2) {
        vars_[mark].second = std::move(key);
        vars_[mark + 1].second = elem;
      }
    };
    bool any = false;
    base::Result<Flow> r = Flow::normal;
    size_t body_mark = vars_.size();
    if (j.is_array()) {
      std::int64_t i = 0;
      for (const auto& e : j) {
        any = true;
        // sub() shares ownership with the container, so an element saved in a variable stays valid
        // even when the container was computed for this loop.
        Value elem = v->sub(e);
        bind(Value(nlohmann::json(i++)), elem);
        r = list(n.body, elem, depth);
        // Drops what the body declared but keeps the loop variables, whose slots lie below
        // body_mark and are bound again for the next element.
        vars_.resize(body_mark);
        // continue needs no case of its own: list() has already stopped, and the loop simply moves
        // on.
        if (!r || *r == Flow::brk) break;
      }
    } else if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        any = true;
        Value elem = v->sub(it.value());
        bind(Value(nlohmann::json(it.key())), elem);
        r = list(n.body, elem, depth);
        vars_.resize(body_mark);
        if (!r || *r == Flow::brk) break;
      }
    }
    vars_.resize(mark);
    if (!r) return r;
    // The loop variables are gone by now, so the else branch can't see them. A break in it is
    // passed on and ends an outer range, not this one.
    if (!any) return list(n.alt, dot, depth);
    return Flow::normal;
  }

  base::Result<Value> pipeline(const Pipeline& p, const Value& dot) {
    auto v = eval_cmds(p.cmds, dot);
    if (!v) return v;
    if (!p.decl.empty()) {
      if (p.assign) {
        // Searches from the newest variable down, so an assignment changes the innermost one of
        // that name, and that change survives the end of an inner block.
        for (size_t k = vars_.size(); k-- > base_;) {
          if (vars_[k].first == p.decl[0]) {
            vars_[k].second = *v;
            break;
          }
        }
      } else {
        vars_.emplace_back(p.decl[0], *v);
      }
    }
    return v;
  }

  // Runs the commands from left to right and offers each result to the next one. The first command
  // gets a null pointer, which differs from a piped null value. No commands at all give null.
  base::Result<Value> eval_cmds(const std::vector<Command>& cmds, const Value& dot) {
    Value last;
    bool have = false;
    for (const auto& c : cmds) {
      auto r = command(c, dot, have ? &last : nullptr);
      if (!r) return r;
      last = std::move(*r);
      have = true;
    }
    return last;
  }

  base::Result<Value> command(const Command& c, const Value& dot, const Value* piped) {
    // A command must have at least one operand, as this reads args[0] unchecked.
    const Operand& head = c.args[0];
    if (head.kind != Operand::Kind::func) return operand(head, dot);
    std::span<const Operand> args(c.args.data() + 1, c.args.size() - 1);
    return call_func(head, args, dot, piped);
  }

  // Follows a chain of keys. A missing key or a null on the way ends it with null, so .a.b.c on
  // {"a":{}} is null and not an error; reading a key of text, a number, a boolean, an array or
  // safe HTML fails.
  base::Result<Value> fields(Value v, const std::vector<std::string>& keys) {
    for (const auto& k : keys) {
      const auto& j = v.json();
      if (v.is_safe_html() || (!j.is_null() && !j.is_object())) {
        return std::unexpected(fail_at(
            "can't read key " + k + " of a " +
            (v.is_safe_html() ? std::string("safe HTML value") : std::string(kind_name(j)))));
      }
      if (j.is_null()) return Value();
      auto it = j.find(k);
      if (it == j.end()) return Value();
      v = v.sub(*it);
    }
    return v;
  }

  base::Result<Value> operand(const Operand& o, const Value& dot) {
    switch (o.kind) {
      case Operand::Kind::dot:
        return fields(dot, o.fields);
      case Operand::Kind::var:
        // Newest first, so an inner declaration hides an outer one of the same name.
        for (size_t k = vars_.size(); k-- > base_;) {
          if (vars_[k].first == o.name) return fields(vars_[k].second, o.fields);
        }
        return std::unexpected(fail_at("undefined variable " + o.name));
      case Operand::Kind::literal:
        // Refers to the literal inside the parse tree without copying it, so the definition has to
        // outlive the value.
        return Value::ref(o.literal);
      case Operand::Kind::func:
        return call_func(o, {}, dot, nullptr);
      case Operand::Kind::paren: {
        auto v = eval_cmds(o.sub->cmds, dot);
        if (!v) return v;
        return fields(std::move(*v), o.fields);
      }
    }
    return Value();
  }

  base::Result<Value> call_func(const Operand& f, std::span<const Operand> args, const Value& dot,
                                const Value* piped) {
    // and/or evaluate their arguments only as far as they need.
    if (f.builtin == Builtin::and_ || f.builtin == Builtin::or_) {
      // Returns the deciding value itself and not a boolean: or 0 "x" 5 gives "x", and and 1 0 5
      // gives 0. If nothing decides, the last argument is the result. The piped value comes last,
      // and operands after the deciding one are never evaluated, so they can't fail.
      Value v;
      size_t n = args.size() + (piped ? 1 : 0);
      for (size_t k = 0; k < n; ++k) {
        if (k < args.size()) {
          auto r = operand(args[k], dot);
          if (!r) return r;
          v = std::move(*r);
        } else {
          v = *piped;
        }
        // Each value examined on the way influences the result, so a mark is noted even if it
        // isn't the one returned.
        tested(v);
        if (truth(v) != (f.builtin == Builtin::and_)) return v;
      }
      return v;
    }
    std::vector<Value> vals;
    vals.reserve(args.size() + 1);
    for (const auto& a : args) {
      auto r = operand(a, dot);
      if (!r) return r;
      vals.push_back(std::move(*r));
    }
    // The piped value becomes the last argument: x | f a calls f with a, then x.
    if (piped) vals.push_back(*piped);
    for (const Value& v : vals) {
      if (mark_of(v) < 0) continue;
      // Only a test of its truth keeps a prepared page true for every value of a hole.
      if (f.builtin != Builtin::not_) {
        return std::unexpected(fail_at("an open value of a prepared page reaches " + f.name));
      }
      tested(v);
    }
    if (f.builtin != Builtin::none) return builtin(f.builtin, vals);
    auto r = f.func->fn(vals);
    if (!r) return std::unexpected(fail_at("calling " + f.name + ": " + r.error().message()));
    return r;
  }

  static Value boolean(bool b) {
    // Value::ref() doesn't own what it points to; statics make that sound and spare an allocation
    // for each boolean.
    static const nlohmann::json t = true, f = false;
    return Value::ref(b ? t : f);
  }

  // Evaluates every built-in except and and or, which call_func() handles itself. The cases index
  // a without checking its size, so the argument count must already be right.
  base::Result<Value> builtin(Builtin b, std::vector<Value>& a) {
    switch (b) {
      case Builtin::eq:
        // True when the first argument equals any of the others: eq x 1 2 asks whether x is 1 or
        // 2.
        for (size_t k = 1; k < a.size(); ++k) {
          if (equal(a[0].json(), a[k].json(), 0)) return boolean(true);
        }
        return boolean(false);
      case Builtin::ne:
        return boolean(!equal(a[0].json(), a[1].json(), 0));
      case Builtin::lt:
      case Builtin::le:
      case Builtin::gt:
      case Builtin::ge: {
        const auto &x = a[0].json(), &y = a[1].json();
        int c = 0;
        if (x.is_number() && y.is_number()) {
          // NaN has no order, so all four comparisons are false with it. Without this test
          // num_cmp() would return 0 and le and ge would be true.
          if ((x.is_number_float() && std::isnan(x.get<double>())) ||
              (y.is_number_float() && std::isnan(y.get<double>()))) {
            return boolean(false);
          }
          c = num_cmp(x, y);
        } else if (x.is_string() && y.is_string()) {
          // Text is ordered byte by byte, without regard to language or case, so "Z" comes before
          // "a".
          c = x.get_ref<const std::string&>().compare(y.get_ref<const std::string&>());
          c = c < 0 ? -1 : c > 0;
        } else {
          return std::unexpected(fail_at(std::string("incompatible types for comparison: ") +
                                         kind_name(x) + " and " + kind_name(y)));
        }
        bool r = b == Builtin::lt   ? c < 0
                 : b == Builtin::le ? c <= 0
                 : b == Builtin::gt ? c > 0
                                    : c >= 0;
        return boolean(r);
      }
      case Builtin::not_:
        return boolean(!truth(a[0]));
      case Builtin::len: {
        const auto& j = a[0].json();
        if (!j.is_string() && !j.is_array() && !j.is_object()) {
          return std::unexpected(fail_at(std::string("len of a ") + kind_name(j)));
        }
        // The length of text is in bytes, not characters: "é" in UTF-8 has length 2. Objects count
        // their members.
        size_t n = j.is_string() ? j.get_ref<const std::string&>().size() : j.size();
        return Value(nlohmann::json(static_cast<std::int64_t>(n)));
      }
      // Applies the keys in turn, so index x 0 "a" reads member "a" of element 0. Null at any step
      // or a missing object key gives null, whereas an array index out of range is an error.
      case Builtin::index: {
        Value v = a[0];
        for (size_t k = 1; k < a.size(); ++k) {
          const auto& j = v.json();
          const auto& key = a[k].json();
          if (j.is_null() && !v.is_safe_html()) return Value();
          if (j.is_array() && !v.is_safe_html() && key.is_number_integer()) {
            // A negative index is caught while still signed; converted to unsigned it would turn
            // into a huge number.
            bool neg = !key.is_number_unsigned() && key.get<std::int64_t>() < 0;
            std::uint64_t i = neg ? 0 : key.get<std::uint64_t>();
            if (neg || i >= j.size()) {
              return std::unexpected(
                  fail_at("index out of range: " +
                          key.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
            }
            v = v.sub(j[static_cast<size_t>(i)]);
          } else if (j.is_object() && key.is_string()) {
            auto it = j.find(key.get_ref<const std::string&>());
            if (it == j.end()) return Value();
            v = v.sub(*it);
          } else {
            return std::unexpected(fail_at(std::string("can't index a ") +
                                           (v.is_safe_html() ? "safe HTML value" : kind_name(j)) +
                                           " with a " + kind_name(key)));
          }
        }
        return v;
      }
      case Builtin::print: {
        std::string out;
        for (size_t k = 0; k < a.size(); ++k) {
          bool str = a[k].json().is_string();
          // A space goes only between two neighbours that are both not text: print 1 2 "a" 3 gives
          // "1 2a3".
          if (k > 0 && !str && !a[k - 1].json().is_string()) out.push_back(' ');
          if (a[k].json().is_array() || a[k].json().is_object()) {
            auto r = write_json(a[k].json(), false, out);
            if (!r) return std::unexpected(fail_at(r.error().message()));
          } else {
            to_text(a[k].json(), out);
          }
        }
        // The result is ordinary text even if an argument was safe HTML, so it will be escaped
        // when written.
        return Value(nlohmann::json(std::move(out)));
      }
      case Builtin::piece: {
        const auto& k = a[0].json();
        const bool neg =
            k.is_number_integer() && !k.is_number_unsigned() && k.get<std::int64_t>() < 0;
        if (!k.is_number_integer() || neg || k.get<std::uint64_t>() >= pieces_.size()) {
          return std::unexpected(fail_at(
              "no piece " + k.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
        }
        // Pieces go out as safe HTML, so the caller of execute() answers for their markup.
        // prepare() passes no pieces, so any index fails there.
        return Value::safe_html(pieces_[static_cast<size_t>(k.get<std::uint64_t>())]);
      }
      default:
        break;
    }
    return std::unexpected(fail_at("unknown built-in"));
  }

  // The index of the mark v is, -1 when it is none (or no page is being prepared).
  int mark_of(const Value& v) const {
    // Safe HTML is never taken for a mark, even when its text matches one. prepare() finds such a
    // mark by searching the finished text.
    if (marks_.empty() || v.is_safe_html() || !v.json().is_string()) return -1;
    const auto& text = v.json().get_ref<const std::string&>();
    for (size_t k = 0; k < marks_.size(); ++k) {
      if (marks_[k] == text) return static_cast<int>(k);
    }
    return -1;
  }
  void tested(const Value& v) {
    if (const int k = mark_of(v); k >= 0) (*tested_)[static_cast<size_t>(k)] = true;
  }

  const SetData& set_;
  Sink& sink_;
  std::span<const std::string> pieces_;
  std::string buf_;
  size_t flushed_ = 0;  // bytes handed to the sink
  std::span<const std::string> marks_;
  std::vector<Hole>* holes_ = nullptr;
  std::vector<bool>*written_ = nullptr, *tested_ = nullptr;
  Frame frame_{nullptr, 0};
  // All live variables, innermost last; scopes end by cutting the vector back. The names are views
  // into the parse tree, or the literal "$", so the definitions must outlive the run.
  std::vector<std::pair<std::string_view, Value>> vars_;
  size_t base_ = 0;
};

}  // namespace

Value::Value() : p_(&null_json()) {}
Value::Value(nlohmann::json v)
    : keep_(std::make_shared<const nlohmann::json>(std::move(v))), p_(keep_.get()) {}
// Wraps JSON owned elsewhere without copying it; the caller must keep it alive for as long as the
// value or anything taken from it is in use.
Value Value::ref(const nlohmann::json& v) {
  Value out;
  out.p_ = &v;
  return out;
}
Value Value::safe_html(std::string html) {
  Value out{nlohmann::json(std::move(html))};
  out.html_ = true;
  return out;
}
Value Value::sub(const nlohmann::json& member) const {
  // Copying first carries keep_ along, so the member's document can't be freed while the result
  // exists. The HTML flag is cleared because it vouches for one whole text only.
  Value out = *this;
  out.p_ = &member;
  out.html_ = false;
  return out;
}

base::Result<void> Set::execute(Sink& out, std::string_view name, const nlohmann::json& data,
                                std::span<const std::string> pieces) const {
  auto it = d_->entries.find(name);
  if (it == d_->entries.end()) {
    return base::fail(base::ErrKind::not_found, "no template \"" + std::string(name) + "\"");
  }
  return Exec(*d_, out, pieces).run(*it->second, Value::ref(data));
}

base::Result<std::string> Set::render(std::string_view name, const nlohmann::json& data) const {
  std::string out;
  StringSink sink(out);
  auto r = execute(sink, name, data);
  // Text written before a failure is discarded here, unlike with execute(), where the sink keeps
  // it.
  if (!r) return std::unexpected(r.error());
  return out;
}

// Runs the template once with marks standing in for values that aren't known yet. It succeeds only
// if the marks reach nothing but escaped output and truth tests, so that the same page can be
// filled with different values.
base::Result<Prepared> Set::prepare(std::string_view name, const nlohmann::json& data,
                                    std::span<const std::string> marks) const {
  auto it = d_->entries.find(name);
  if (it == d_->entries.end()) {
    return base::fail(base::ErrKind::not_found, "no template \"" + std::string(name) + "\"");
  }
  for (size_t k = 0; k < marks.size(); ++k) {
    const bool plain =
        !marks[k].empty() && std::all_of(marks[k].begin(), marks[k].end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
    // An empty mark would be found in every text by the search below. A repeated one could never
    // be recorded, because mark_of() returns the first match and the second index would stay
    // unwritten.
    if (!plain || std::find(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(k),
                            marks[k]) != marks.begin() + static_cast<std::ptrdiff_t>(k)) {
      return base::fail(base::ErrKind::invalid, "prepare: mark " + std::to_string(k) +
                                                    " is empty, not plain or given twice");
    }
  }
  Prepared p;
  StringSink sink(p.text_);
  Exec ex(*d_, sink);
  ex.record(marks, p.holes_, p.written_, p.tested_);
  if (auto r = ex.run(*it->second, Value::ref(data)); !r) return std::unexpected(r.error());
  // A mark in the fixed bytes came there by another way than a hole: through a function that
  // vouched for it as HTML, say. The page then depends on the value in a way the holes miss.
  for (const std::string& m : marks) {
    // The search can't tell a leaked mark from fixed text that happens to contain it, so marks
    // must be strings the page doesn't use: "p" would be found in any page with a <p> tag.
    if (p.text_.find(m) != std::string::npos) {
      return base::fail(base::ErrKind::invalid,
                        "prepare: an open value of a prepared page reaches it unescaped");
    }
  }
  return p;
}

// These are defined here because they need the complete Hole type, which the public header doesn't
// have.
Prepared::Prepared() = default;
Prepared::~Prepared() = default;
Prepared::Prepared(Prepared&&) noexcept = default;
Prepared& Prepared::operator=(Prepared&&) noexcept = default;

// Appends the page to out, one value per mark in the order given to prepare(). Both checks come
// before the first append, so out is untouched on failure.
base::Result<void> Prepared::fill(std::span<const std::string_view> values,
                                  std::string& out) const {
  if (values.size() != written_.size()) {
    return base::fail(base::ErrKind::invalid, "prepared page: " + std::to_string(values.size()) +
                                                  " values for " + std::to_string(written_.size()) +
                                                  " marks");
  }
  for (size_t k = 0; k < values.size(); ++k) {
    // Marks are never empty, so preparation took the branch for a true value. An empty value would
    // need the other branch, which isn't in the stored text.
    if (tested_[k] && values[k].empty()) {
      return base::fail(base::ErrKind::invalid, "prepared page: value " + std::to_string(k) +
                                                    " is empty where it is tested");
    }
  }
  size_t at = 0;
  // Holes were recorded in output order, so their offsets never decrease. For the text "<p></p>"
  // with a hole at 3, this copies "<p>", adds the escaped value, and the append after the loop
  // adds "</p>". A mark may have several holes.
  for (const Hole& h : holes_) {
    out.append(text_, at, h.offset - at);
    escape_text(h.esc, values[h.mark], out);
    at = h.offset;
  }
  out.append(text_, at);
  return base::ok();
}

// An index beyond the marks gives false and not an error.
bool Prepared::writes(std::size_t k) const { return k < written_.size() && written_[k]; }

bool Set::has(std::string_view name) const { return d_->entries.contains(name); }
const std::string& Set::name() const { return d_->name; }

Builder::Builder(std::string set_name, FuncMap funcs)
    : Builder(std::move(set_name), std::make_shared<const FuncMap>(std::move(funcs))) {}
Builder::Builder(std::string set_name, std::shared_ptr<const FuncMap> funcs)
    : d_(std::make_unique<BuilderData>()) {
  d_->name = std::move(set_name);
  d_->funcs = std::move(funcs);
}
// Copies the map but shares the parsed definitions, which are const. Parsing into the copy
// therefore leaves the original unchanged.
Builder::Builder(const Builder& o) : d_(std::make_unique<BuilderData>(*o.d_)) {}
Builder& Builder::operator=(const Builder& o) {
  // The new data is complete before the old is released, so assigning a builder to itself works.
  d_ = std::make_unique<BuilderData>(*o.d_);
  return *this;
}
Builder::~Builder() = default;

base::Result<void> Builder::parse(std::string_view file, std::string_view text) {
  auto defs = parse_file(d_->name, file, text, *d_->funcs);
  if (!defs) return std::unexpected(defs.error());
  // A later definition replaces an earlier one of the same name, which lets a page override a
  // block of its layout. If parsing fails, nothing from the file is added.
  for (auto& d : *defs) d_->defs[d->name] = std::move(d);
  return base::ok();
}

base::Result<Set> Builder::build() const {
  auto s = std::make_shared<SetData>();
  s->name = d_->name;
  s->funcs = d_->funcs;
  // The set gets its own map, so the builder can go on parsing or build again without affecting
  // it. entries is still empty here; analyse() has to fill it before execute() can find a
  // template.
  s->defs = d_->defs;
  auto r = analyse(*s);
  if (!r) return std::unexpected(r.error());
  return Set(std::move(s));
}

base::Result<std::map<std::string, Set, std::less<>>> parse_tree(const embedded::Tree& tree,
                                                                 std::string_view dir,
                                                                 const FuncMap& funcs) {
  // Reduces dir to either nothing or a path with exactly one trailing slash: "pages//" becomes
  // "pages/", and "" stays empty and matches the tree's root.
  std::string prefix(dir);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty()) prefix.push_back('/');
  // The files directly in dir, by name (paths() is sorted byte-wise).
  std::vector<std::string> names;
  for (const auto& p : tree.paths()) {
    if (!p.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(p).substr(prefix.size());
    if (rest.find('/') != std::string_view::npos || !rest.ends_with(".html")) continue;
    names.emplace_back(rest);
  }
  std::sort(names.begin(), names.end());
  auto read = [&](const std::string& name) -> base::Result<std::string_view> {
    auto f = tree.file(prefix + name);
    if (!f) return base::fail(base::ErrKind::not_found, prefix + name + ": not found");
    return *f;
  };
  // Holds what every page shares. layout.html is parsed first and the "_" files after it in name
  // order, so on a name clash the later file wins. A missing layout fails the whole call.
  Builder common("layout", std::make_shared<const FuncMap>(funcs));
  auto layout = read("layout.html");
  if (!layout) return std::unexpected(layout.error());
  if (auto r = common.parse(prefix + "layout.html", *layout); !r) return std::unexpected(r.error());
  for (const auto& n : names) {
    if (!n.starts_with("_")) continue;
    auto text = read(n);
    if (!text) return std::unexpected(text.error());
    if (auto r = common.parse(prefix + n, *text); !r) return std::unexpected(r.error());
  }
  std::map<std::string, Set, std::less<>> out;
  for (const auto& n : names) {
    if (n.starts_with("_") || n == "layout.html") continue;
    auto text = read(n);
    if (!text) return std::unexpected(text.error());
    // Each page starts from a fresh copy of the common definitions; with a shared builder, one
    // page's blocks would show up in the next.
    Builder b = common;
    if (auto r = b.parse(prefix + n, *text); !r) return std::unexpected(r.error());
    auto set = b.build();
    if (!set) return std::unexpected(set.error());
    // Drops the five characters of ".html", so "home.html" is stored under "home".
    out.emplace(n.substr(0, n.size() - 5), std::move(*set));
  }
  return out;
}

}  // namespace kestrane::platform::tmpl
