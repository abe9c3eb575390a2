/*
 * Splits a URL reference into components without decoding it. The whole text is first checked
 * against the URL character set and for complete percent escapes. The fragment, query, scheme and
 * authority are then cut off in that order, and what remains becomes the path. parseAuthority
 * fills the user info, host and port of the same Url, and its failure makes parseUrl return
 * nothing.
 */
#include "platform/url.h"

#include <cctype>

namespace kestrune {
namespace {

bool isUnreservedOrSubDelim(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' ||
         c == '*' || c == '+' || c == ',' || c == ';' || c == '=';
}

// Characters allowed anywhere in a URL reference (before splitting), '%' included.
bool isUrlCharacter(char c) {
  return isUnreservedOrSubDelim(c) || c == ':' || c == '/' || c == '?' || c == '#' || c == '[' ||
         c == ']' || c == '@' || c == '%';
}

bool validPercentEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // A '%' needs two more characters after it: for "ab%4", i is 2 and the size is 4, so the
      // check fails.
      if (i + 2 >= s.size())
        return false;
      if (!std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return false;
      }
    }
  }
  return true;
}

bool parseAuthority(std::string_view authority, Url& url) {
  // The last '@' ends the user info; since user info may not contain '@', a second one makes the
  // parse fail.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.userInfo = std::string(authority.substr(0, at));
    for (char c : url.userInfo) {
      if (!(isUnreservedOrSubDelim(c) || c == '%' || c == ':'))
        return false;
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view portText;
  bool hasPortSeparator = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return false;
    std::string_view literal = authority.substr(1, close - 1);
    if (literal.empty())
      return false;
    for (char c : literal) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
        return false;
    }
    url.host = std::string(literal);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return false;
      hasPortSeparator = true;
      portText = rest.substr(1);
    }
  } else {
    // The last ':' splits off the port. Host characters exclude ':', so "a:b:80" fails on the host
    // "a:b".
    size_t colon = authority.rfind(':');
    std::string_view host = authority;
    if (colon != std::string_view::npos) {
      hasPortSeparator = true;
      host = authority.substr(0, colon);
      portText = authority.substr(colon + 1);
    }
    for (char c : host) {
      if (!(isUnreservedOrSubDelim(c) || c == '%'))
        return false;
    }
    url.host = std::string(host);
  }
  // A ':' with nothing after it leaves the port unset rather than failing.
  if (hasPortSeparator && !portText.empty()) {
    // Allowing at most five digits keeps the sum within int until the range check: "99999" reaches
    // 99999 and is then rejected.
    if (portText.size() > 5)
      return false;
    int port = 0;
    for (char c : portText) {
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return false;
      port = port * 10 + (c - '0');
    }
    if (port > 65535)
      return false;
    url.port = port;
  }
  return true;
}

}  // namespace

std::optional<Url> parseUrl(std::string_view text) {
  for (char c : text) {
    if (!isUrlCharacter(c))
      return std::nullopt;
  }
  if (!validPercentEscapes(text))
    return std::nullopt;

  Url url;
  url.text = std::string(text);
  std::string_view rest = text;

  // The fragment is cut first, so a '?' after '#' belongs to it: "a?b#c?d" gives query "b" and
  // fragment "c?d".
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), followed by ":".
  if (size_t colon = rest.find(':'); colon != std::string_view::npos && colon > 0 &&
                                     std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool schemeOk = true;
    for (size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
        schemeOk = false;
        break;
      }
    }
    // When the text before the first ':' is not a valid scheme, nothing is removed and it stays in
    // the path.
    if (schemeOk) {
      for (size_t i = 0; i < colon; ++i) {
        url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(rest[i]))));
      }
      rest.remove_prefix(colon + 1);
    }
  }

  // The authority runs up to the next '/' or to the end; with no '/' the path is empty.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    url.hasAuthority = true;
    if (!parseAuthority(authority, url))
      return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Brackets are accepted only around an IP literal in the authority, so any left here make the
  // text invalid.
  if (rest.find('[') != std::string_view::npos || rest.find(']') != std::string_view::npos) {
    return std::nullopt;
  }
  url.path = std::string(rest);
  return url;
}

}  // namespace kestrune
