/*
 * Builds the text of one mail: five headers whose values lose their control characters, three
 * fixed ones, a blank line, then the body in transfer form. The short render_message only adds the
 * clock time and a random id before calling the long one, which computes Date and Message-ID from
 * those two and the sender. verification_mail sits one step earlier: it composes a Mail in which
 * the server name is still raw, and rendering is what makes it fit for a header.
 */
#include "mail/message.h"

#include <algorithm>
#include <cstdio>

#include "config/text.h"
#include "crypto.h"
#include "limits/limits.h"
#include "state/server_state.h"

namespace harbek::server::mail {

namespace {

// Index 0 is Sunday, which the (days + 4) % 7 in mail_date relies on.
constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::size_t kLongestDomain = 253;

// C0 controls, DEL, and the C1 controls as UTF-8 writes them (0xc2 0x80 to 0xc2 0x9f), each one space.
void append_header_value(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte < 0x20 || byte == 0x7f) {
      out += ' ';
    } else if (byte == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9f) {
      out += ' ';
      // Steps over the second byte of the pair, so 0xc2 0x85 gives one space and no stray 0x85
      // that would leave the value ill-formed. A 0xc2 that starts a printable character is copied.
      ++i;
    } else {
      out += value[i];
    }
  }
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  append_header_value(out, value);
  out += "\r\n";
}

std::string_view message_id_domain(std::string_view from) {
  const std::size_t at = from.rfind('@');
  if (at == std::string_view::npos) {
    return "localhost";
  }
  const std::string_view domain = from.substr(at + 1);
  // The search for a dot comes first because it also rules out an empty domain, on which front()
  // and back() would be undefined.
  const bool plausible = domain.find('.') != std::string_view::npos && domain.size() <= kLongestDomain &&
                         domain.front() != '.' && domain.back() != '.' && !core::limits::has_unicode_whitespace(domain) &&
                         domain.find_first_of(",;<>") == std::string_view::npos;
  return plausible ? domain : "localhost";
}

// Days since 1970-01-01 to a proleptic Gregorian (year, month 1-12, day 1-31).
struct CivilDate {
  std::uint64_t year;
  unsigned month;
  unsigned day;
};

// Counts in 400-year eras of 146097 days from 0000-03-01, with years that begin in March so the
// leap day falls last. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence
// 1 January; the year is 369 + 1600 + 1 = 1970.
CivilDate civil_from_days(std::uint64_t days) {
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Each body line in transfer form. CR LF, LF and a CR alone all end a line: some relays end a line at a
// lone CR, so a line of its own is the only safe place for one.
void append_body(std::string& out, std::string_view body) {
  // A body that ends in a line break gets one more empty line: "a\r\n" becomes "a\r\n\r\n" before
  // the closing dot. An empty body gives a single empty line.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = body.find_first_of("\r\n", start);
    const std::string_view line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The relay drops one leading dot from each line; undoubled, a line holding just "." would end
    // the message early.
    if (!line.empty() && line.front() == '.') {
      out += '.';
    }
    out += line;
    out += "\r\n";
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
    if (body[end] == '\r' && start < body.size() && body[start] == '\n') {
      ++start;
    }
  }
  out += ".\r\n";
}

}  // namespace

std::string mail_date(std::uint64_t unix_s) {
  const std::uint64_t days = unix_s / 86400;
  const std::uint64_t second_of_day = unix_s % 86400;
  const CivilDate date = civil_from_days(days);
  char buffer[64];
  // Day 0 was a Thursday, index 4, hence the + 4. The temporary strings give snprintf terminated
  // text and live until the call returns.
  std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04llu %02u:%02u:%02u +0000",
                std::string(kWeekdays[(days + 4) % 7]).c_str(), date.day, std::string(kMonths[date.month - 1]).c_str(),
                static_cast<unsigned long long>(date.year), static_cast<unsigned>(second_of_day / 3600),
                static_cast<unsigned>(second_of_day / 60 % 60), static_cast<unsigned>(second_of_day % 60));
  return buffer;
}

std::string message_id(std::string_view from, const std::array<std::uint8_t, 16>& id) {
  return "<" + config_text::hex_encode(id) + "@" + std::string(message_id_domain(from)) + ">";
}

std::string render_message(std::string_view from, const Mail& mail, std::uint64_t unix_s,
                           const std::array<std::uint8_t, 16>& id) {
  std::string out;
  out.reserve(mail.body.size() + 384);
  append_header(out, "From", from);
  append_header(out, "To", mail.to);
  append_header(out, "Subject", mail.subject);
  append_header(out, "Date", mail_date(unix_s));
  append_header(out, "Message-ID", message_id(from, id));
  out += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nAuto-Submitted: auto-generated\r\n\r\n";
  append_body(out, mail.body);
  return out;
}

std::string render_message(std::string_view from, const Mail& mail) {
  return render_message(from, mail, now_unix_secs(), core::crypto::random_16());
}

Mail verification_mail(std::string to, std::string_view server_name, std::string_view link) {
  std::string body;
  body += "Someone asked to link this address to an account on the Harbek server \"";
  body += server_name;
  body += "\".\r\n\r\nOpen this link to prove the address is yours:\r\n\r\n";
  body += link;
  body +=
      "\r\n\r\nVerifying links this address to your account so you can prove it is yours, and it is how recovery "
      "becomes possible on a server that has it turned on. It does not change what this server can read: message "
      "history and channel keys stay sealed to your device key unless you stored an identity backup.\r\n\r\n"
      "If you did not ask for this, ignore this message. Nothing was linked.\r\n";
  return Mail{std::move(to), "Verify your email for " + std::string(server_name), std::move(body)};
}

}  // namespace harbek::server::mail
