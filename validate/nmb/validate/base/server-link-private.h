/* Opening and closing the report-server link, which the output does at set-up and tear-down. */
#pragma once

namespace nmb::validate {

/* Links to the "tcp://" server of NMB_VALIDATE_SERVER under NMB_VALIDATE_UUID when both are set;
 * a server that cannot be reached leaves no link and the run goes on. */
void server_link_open ();
void server_link_close ();

/* True while a report-server link exists. */
bool has_server_link ();

} // namespace nmb::validate
