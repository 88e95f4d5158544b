/*
 * Turns the record of a running publish session into a key/value table and prints it. The public
 * host name is stored in the session first, because both remote rows are built from it. The
 * remaining rows are added in display order, and those without a value to show are left out.
 */
#include "cli/publish_summary.h"

#include <vector>

#include "cli/printer.h"
#include "common/byte_units.h"
#include "common/duration.h"
#include "common/time_format.h"

namespace kyr::cli {

void PrintPublishSummary(freeTierConfigStruct& session, const console::Server& server, std::string_view label,
                         std::chrono::system_clock::time_point now, const SummaryOutput& output) {
  session.RemoteAddress = server.GetFreeDomain(std::string(label));

  std::vector<TableData> rows;
  rows.push_back({"Plan Name", session.Plan.Name});
  // Without login the balance is empty, so the plan's data text takes the place of the expiry date
  // and the two balances.
  if (session.Plan.Name == console::kUnregisteredPlanName) {
    rows.push_back({"Data Limit", session.DataLimit});
  } else {
    const console::Balance& balance = session.Balance;
    rows.push_back({"Valid Till", common::FormatRfc1123Local(balance.ValidTill.ToSys())});
    rows.push_back({"Data Balance", common::BytesConvert(static_cast<std::uint64_t>(balance.DataBalance))});
    rows.push_back({"Extra Data Balance", common::BytesConvert(static_cast<std::uint64_t>(balance.ExtraDataBalance))});
  }
  rows.push_back({"Bandwidth", session.Bandwidth});
  rows.push_back({"Local URL", session.LocalAddress});
  if (!session.LocalWebsocketAddress.empty()) {
    rows.push_back({"Local Websocket URL", session.LocalWebsocketAddress + "/ws"});
  }
  rows.push_back({"Remote URL / HTTP", "http://" + session.RemoteAddress});
  rows.push_back({"Remote URL / HTTPS", "https://" + session.RemoteAddress});
  // A 30-minute limit with `now` at 12:00 shows the duration and then 12:30.
  if (session.TimeoutDuration > std::chrono::nanoseconds::zero()) {
    auto ends = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(session.TimeoutDuration);
    rows.push_back({"Timeout", common::FormatDuration(session.TimeoutDuration) + " @ " + common::FormatRfc1123Local(ends)});
  }

  // Sent to the error stream, so `output.out` receives nothing but the table.
  PrintfError(output.err, "%s", "");
  Print(*output.out, KeyValueColumns(), ToPrintList<TableData>(rows), true, output.pretty, output.format);
}

}  // namespace kyr::cli
