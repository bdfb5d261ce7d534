#include "platform/http/response.hpp"

namespace kestrane::platform::http {

std::string_view status_text(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

void error(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.headers();
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  w.write(message);
  w.write("\n");
}

void reply(ResponseWriter& w, int status, std::string_view content_type, std::string_view body) {
  if (!content_type.empty()) w.headers().set("Content-Type", content_type);
  w.write_header(status);
  w.write(body);
}

namespace {

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void redirect(ResponseWriter& w, std::string_view method, std::string_view location, int status) {
  w.headers().set("Location", location);
  bool body = method == "GET" || method == "HEAD";
  if (body) w.headers().set("Content-Type", "text/html; charset=utf-8");
  w.write_header(status);
  if (body) {
    w.write("<a href=\"" + html_escape(location) + "\">" + std::string(status_text(status)) +
            "</a>.\n\n");
  }
}

void Recorder::write_header(int status) {
  if (status_ == 0) status_ = status;
}

void Recorder::write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

base::Result<void> Recorder::flush() {
  if (status_ == 0) status_ = 200;
  ++flushes_;
  return base::ok();
}

}  // namespace kestrane::platform::http
