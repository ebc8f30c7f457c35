#pragma once
// The settings routes: reading the stored record (GET /setting, GET /api/setting), the
// webserver's full push (POST /setsetting), the form update (POST /updateSetting), the
// administrators' update (PATCH /api/updateSetting) and the credentials update (POST /setsmtp).
#include "ardentis/api/http.h"

namespace ardentis {
struct Agent;
}

namespace ardentis::api {

// Each change (handleSetSetting, updateSetting, apiUpdateSetting, setsmtp) holds the holder's
// change mutex for its whole course and publishes one new snapshot.
void setting(Agent& agent, Context& ctx);
void apiSetting(Agent& agent, Context& ctx);
/// The webserver's full push: stores the record, applies every value, the log level at once, the
/// collector files and the jobs. A body that is not a JSON object is refused (400) unstored.
void handleSetSetting(Agent& agent, Context& ctx);
/// The form update (urlencoded or multipart/form-data): values and collector files, not the jobs,
/// the logger or the remembered schedule and state. An unreadable form is refused (400).
void updateSetting(Agent& agent, Context& ctx);
/// The administrators' update of identity, log and backup values (in memory and the record).
void apiUpdateSetting(Agent& agent, Context& ctx);
void setsmtp(Agent& agent, Context& ctx);

}  // namespace ardentis::api
