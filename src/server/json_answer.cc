#include "server/json_answer.h"

namespace quillora::server {

http::Response WriteJSON(int status, const Json& value) {
  http::Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = JsonCompact(value);
  r.body += '\n';
  return r;
}

http::Response WriteOK() { return WriteJSON(200, Json{{"ok", true}}); }

}  // namespace quillora::server
