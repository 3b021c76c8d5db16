/*
 * Turns the configuration record into JSON text and back, and keeps the live record in a store
 * that saves it from a thread of its own. Load reads or creates the record and writes it once
 * before handing the store out. After that an update changes the record and queues a callback in
 * one hold of the lock, and WriteLoop takes the whole queue together with a copy of the record,
 * writes the copy unlocked and reports the result to each callback. Update and UpdateAsync are
 * built on UpdateThen, so there is one path to the disk after loading.
 */
#include "config/config.h"

#include <future>

#include "base/json_text.h"
#include "base/random.h"
#include "sys/sys.h"

namespace quillora::config {
namespace {

constexpr char kFileName[] = "config.json";

// The order of the assignments is the order of the members in the file, which the tests compare
// byte for byte.
Json EncodeSettings(const Settings& s) {
  Json j = Json::object();
  j["startWithWindows"] = s.start_with_windows;
  j["keyDelayMs"] = s.key_delay_ms;
  j["paused"] = s.paused;
  j["usageCounts"] = s.usage_counts;
  j["sound"] = s.sound;
  j["showToast"] = s.show_toast;
  if (s.typing_method != sys::TypingMethod::kUnicode) j["typingMethod"] = TypingMethodName(s.typing_method);
  if (s.port != 0) j["port"] = s.port;
  if (!s.pc_name.empty()) j["pcName"] = s.pc_name;
  return j;
}

Json EncodePhone(const Phone& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["key"] = p.key;
  j["pairedAt"] = p.paired_at.RFC3339();
  j["lastSeen"] = p.last_seen.RFC3339();
  // Leaving out a zero loses nothing: a decoded Phone starts with 0 here and an absent member
  // leaves that as it is.
  if (p.last_time != 0) j["lastTime"] = p.last_time;
  if (p.scans != 0) j["scans"] = p.scans;
  return j;
}

Json EncodeUsage(const Usage& u) {
  Json j = Json::object();
  j["day"] = u.day;
  j["scans"] = u.scans;
  j["total"] = u.total;
  return j;
}

// Stops at the first failing read; later reads are skipped.
class Reader {
 public:
  explicit Reader(const Json& obj) : obj_(obj) {}
  template <typename T>
  Reader& operator()(std::string_view name, T* out) {
    // Once a read has failed its status is kept, so a long chain of reads reports the first error
    // and needs one check at its end.
    if (status_.ok()) status_ = ReadMember(obj_, name, out);
    return *this;
  }
  // A nested record: absent or null leaves it as it is.
  template <typename T, typename F>
  Reader& Object(std::string_view name, T* out, F decode) {
    if (!status_.ok()) return *this;
    const Json* m = FindMember(obj_, name);
    if (m == nullptr || m->is_null()) return *this;
    if (!m->is_object()) {
      status_ = Status::Error("json: member \"" + std::string(name) + "\" is not an object");
      return *this;
    }
    status_ = decode(*m, out);
    return *this;
  }
  // A list: returns whether the member was a list (empty included).
  template <typename T, typename F>
  Reader& List(std::string_view name, std::vector<T>* out, bool* listed, F decode) {
    if (!status_.ok()) return *this;
    const Json* m = FindMember(obj_, name);
    if (m == nullptr || m->is_null()) return *this;
    if (!m->is_array()) {
      status_ = Status::Error("json: member \"" + std::string(name) + "\" is not a list");
      return *this;
    }
    // A list in the file replaces what was in the vector. If a later element fails, the elements
    // before it stay in the vector, so the caller must drop the record on an error, as Decode
    // does.
    out->clear();
    for (const Json& e : *m) {
      T v{};
      status_ = decode(e, &v);
      if (!status_.ok()) return *this;
      out->push_back(std::move(v));
    }
    // Reached for an empty list too, which is how [] is told from null or an absent member.
    // Callers that don't need the difference pass nullptr.
    if (listed) *listed = true;
    return *this;
  }
  // The reference points into the Reader. The decoders call this on a temporary and copy the
  // result before the full expression ends; binding a reference to it instead would leave it
  // dangling.
  const Status& status() const { return status_; }

 private:
  const Json& obj_;
  Status status_;
};

// A name this version does not know (one a later version wrote) reads as
// the default rather than failing the whole file, which would lose the
// phones with it.
Status DecodeTypingMethod(const Json& j, sys::TypingMethod* out) {
  std::string name;
  if (Status s = ReadMember(j, "typingMethod", &name); !s.ok()) return s;
  const Json* m = FindMember(j, "typingMethod");
  // The member is looked up again because an absent or null one must leave *out alone, while an
  // unknown name must set it. "voice" becomes kUnicode; a number has already failed in ReadMember.
  if (m != nullptr && !m->is_null()) *out = TypingMethodNamed(name).value_or(sys::TypingMethod::kUnicode);
  return Status::OK();
}

Status DecodeSettings(const Json& j, Settings* s) {
  if (Status st = DecodeTypingMethod(j, &s->typing_method); !st.ok()) return st;
  return Reader(j)("startWithWindows", &s->start_with_windows)("keyDelayMs", &s->key_delay_ms)(
             "paused", &s->paused)("usageCounts", &s->usage_counts)("sound", &s->sound)(
             "showToast", &s->show_toast)("port", &s->port)("pcName", &s->pc_name)
      .status();
}

Status DecodePhone(const Json& j, Phone* p) {
  // List passes its elements on without looking at their type, so it is checked here. Object does
  // that check itself, which is why DecodeSettings and DecodeUsage have none.
  if (!j.is_null() && !j.is_object()) return Status::Error("json: a phone is not an object");
  return Reader(j)("id", &p->id)("name", &p->name)("key", &p->key)("pairedAt", &p->paired_at)(
             "lastSeen", &p->last_seen)("lastTime", &p->last_time)("scans", &p->scans)
      .status();
}

Status DecodeUsage(const Json& j, Usage* u) {
  return Reader(j)("day", &u->day)("scans", &u->scans)("total", &u->total).status();
}

Status DecodeText(const Json& j, std::string* out) {
  // A null element leaves the new string empty, and List still appends it.
  if (j.is_null()) return Status::OK();
  if (!j.is_string()) return Status::Error("json: a list element is not a string");
  *out = j.get<std::string>();
  return Status::OK();
}

File NewFile() {
  File f;
  f.version = 1;
  // The argument counts bytes, and each gives two hex digits: 16 make a 32-character id, 32 a
  // 64-character secret.
  f.install_id = RandomHex(16);
  f.secret = RandomHex(32);
  f.created_at = Time::Now();
  f.settings = Defaults();
  return f;
}

}  // namespace

std::string_view TypingMethodName(sys::TypingMethod m) {
  switch (m) {
    case sys::TypingMethod::kKeys:
      return "keys";
    case sys::TypingMethod::kPaste:
      return "paste";
    case sys::TypingMethod::kUnicode:
      break;
  }
  // Outside the switch, so that a value that is none of the enumerators also gets a name.
  return "unicode";
}

std::optional<sys::TypingMethod> TypingMethodNamed(std::string_view name) {
  // Comparing with TypingMethodName keeps the two directions in step. A new method needs a case
  // there and an entry in this list, or its saved name would read back as unicode.
  for (const auto m : {sys::TypingMethod::kUnicode, sys::TypingMethod::kKeys, sys::TypingMethod::kPaste}) {
    if (name == TypingMethodName(m)) return m;
  }
  return std::nullopt;
}

Settings Defaults() {
  Settings s;
  s.start_with_windows = true;
  s.key_delay_ms = 0;
  s.paused = false;
  s.usage_counts = true;
  s.sound = false;
  s.show_toast = true;
  s.port = kDefaultPort;
  return s;
}

std::string Dir() {
  const std::string data = sys::Getenv("QUILLORA_DATA");
  // A variable that is set but empty counts as unset, here and for APPDATA below.
  if (!data.empty()) return data;
  const std::string appdata = sys::Getenv("APPDATA");
  if (!appdata.empty()) return sys::JoinPath(appdata, "QuilloraPC");
  std::string base = sys::UserConfigDir();
  if (base.empty()) base = sys::TempDir();
  return sys::JoinPath(base, "QuilloraPC");
}

std::string Encode(const File& f) {
  Json j = Json::object();
  j["version"] = f.version;
  j["installId"] = f.install_id;
  j["secret"] = f.secret;
  j["pcKey"] = f.pc_key;
  j["createdAt"] = f.created_at.RFC3339();
  j["settings"] = EncodeSettings(f.settings);
  // phones_listed has no member of its own in the file: null or [] carries it, and Decode sets it
  // again from a list.
  if (f.phones.empty() && !f.phones_listed) {
    j["phones"] = nullptr;
  } else {
    Json phones = Json::array();
    for (const Phone& p : f.phones) phones.push_back(EncodePhone(p));
    j["phones"] = std::move(phones);
  }
  j["usage"] = EncodeUsage(f.usage);
  if (!f.pinged.empty()) j["pinged"] = f.pinged;
  j["onboarded"] = f.onboarded;
  j["lastUpdateCheck"] = f.last_update.RFC3339();
  return JsonIndented(j);
}

Result<File> Decode(std::string_view text) {
  Result<Json> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.status();
  const Json& j = *parsed;
  // A file holding just null decodes to an empty record, not an error. Load then finds no install
  // id and makes a new configuration without setting the file aside.
  if (j.is_null()) return File{};
  if (!j.is_object()) return Status::Error("json: config.json is not an object");
  File f;
  const Status s = Reader(j)("version", &f.version)("installId", &f.install_id)("secret", &f.secret)(
                       "pcKey", &f.pc_key)("createdAt", &f.created_at)
                       .Object("settings", &f.settings, DecodeSettings)
                       .List("phones", &f.phones, &f.phones_listed, DecodePhone)
                       .Object("usage", &f.usage, DecodeUsage)
                       .List("pinged", &f.pinged, nullptr, DecodeText)("onboarded", &f.onboarded)(
                           "lastUpdateCheck", &f.last_update)
                       .status();
  if (!s.ok()) return s;
  return f;
}

Result<Store::Loaded> Store::Load(const std::string& dir, Writer write) {
  if (Status s = sys::CreateDirs(dir); !s.ok()) return s;
  // Whoever can change the folder can swap the files that hold the keys.
  if (Status s = sys::CheckPrivateFolder(dir); !s.ok()) return s;
  if (!write) {
    write = [](const std::string& path, const std::string& text) { return sys::WriteFileAtomic(path, text); };
  }
  Loaded loaded;
  // This starts the writer thread. If Load returns early, the destructor ends that thread with
  // nothing queued, so no save touches the file.
  loaded.store.reset(new Store(sys::JoinPath(dir, kFileName), std::move(write)));
  // The record is filled in below without the lock although the writer thread is running: that
  // thread doesn't look at f_ until a change is queued.
  Store& st = *loaded.store;

  bool not_found = false;
  Result<std::string> text = sys::ReadFile(st.path_, &not_found);
  bool usable = false;
  if (text.ok()) {
    Result<File> decoded = Decode(*text);
    if (decoded.ok()) {
      st.f_ = std::move(decoded).value();
      // A record that decodes but has no install id is replaced whole by NewFile(), including any
      // phones it held.
      usable = !st.f_.install_id.empty();
    } else {
      (void)sys::Rename(st.path_, st.path_ + ".broken");  // best effort: the new file replaces it anyway
    }
  } else if (!not_found) {
    // The file is there but unreadable (held open, no permission): starting
    // over would overwrite the user's phones at the first save.
    return text.status();
  }
  if (!usable) {
    st.f_ = NewFile();
    loaded.fresh = true;
  }
  // Zero stands for a port that was never set, as in a file without "settings". It is replaced
  // before the first save, so the file and Get() agree from the start.
  if (st.f_.settings.port == 0) st.f_.settings.port = kDefaultPort;
  if (st.f_.secret.empty()) st.f_.secret = RandomHex(32);

  // No other thread knows the store yet: the first save is written directly.
  std::lock_guard<std::mutex> lock(st.mu_);
  // On failure the lock, declared after `loaded`, is released first; the store's destructor then
  // needs the same mutex to stop the thread.
  if (Status s = st.write_(st.path_, Encode(st.SnapshotLocked())); !s.ok()) return s;
  return loaded;
}

File Store::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return f_;  // the vectors are copied with their elements
}

Settings Store::GetSettings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return f_.settings;
}

std::optional<Phone> Store::FindPhone(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Phone& p : f_.phones) {
    // Returned by value, since a reference into the vector could be invalidated by the next update
    // once the lock is released.
    if (p.id == id) return p;
  }
  return std::nullopt;
}

Store::Store(std::string path, Writer write)
    : path_(std::move(path)), write_(std::move(write)), writer_([this] { WriteLoop(); }) {}

Store::~Store() {
  {
    // Set under the lock so that the writer can't miss it between testing its condition and
    // falling asleep. The lock must be released again before the join, because the writer needs it
    // to finish.
    std::lock_guard<std::mutex> lock(mu_);
    ending_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

void Store::UpdateThen(const std::function<void(File&)>& change, std::function<void(Status)> saved) {
  std::lock_guard<std::mutex> lock(mu_);
  change(f_);
  // Queued in the same hold of the lock as the change, so the save that takes this callback also
  // holds its change.
  unsaved_.push_back(std::move(saved));
  // Only the first change after a save can find the writer asleep.
  if (unsaved_.size() == 1) wake_.notify_one();
}

Status Store::Update(const std::function<void(File&)>& change) {
  // The writer would block on a future that it alone can fulfil. The check comes before the change
  // runs, so a refused update leaves the record untouched.
  if (std::this_thread::get_id() == writer_.get_id()) {
    return Status::Error("config: an update cannot wait for a save from where saves are written");
  }
  return UpdateAsync(change).get();
}

std::future<Status> Store::UpdateAsync(const std::function<void(File&)>& change) {
  // Shared because std::function needs a copyable callable and a promise can only be moved. The
  // callback's share also keeps the promise alive if the caller drops the future.
  auto saved = std::make_shared<std::promise<Status>>();
  std::future<Status> result = saved->get_future();
  UpdateThen(change, [saved](Status s) { saved->set_value(std::move(s)); });
  return result;
}

File Store::SnapshotLocked() {
  // The caller holds mu_. The flag is set in the stored record, not just in the copy, so a list
  // emptied after this save is written as [] and not null.
  if (!f_.phones.empty()) f_.phones_listed = true;
  return f_;
}

void Store::WriteLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return !unsaved_.empty() || ending_; });
    // Reached with an empty queue only when the store is ending. Changes still queued at that
    // point are written first, and the next pass returns.
    if (unsaved_.empty()) return;
    std::vector<std::function<void(Status)>> group;
    // The queue and the record are taken in one hold of the lock, so the copy has the change of
    // every callback in the group. If B and C arrive while A is being written, the next pass finds
    // both and saves them with one write.
    group.swap(unsaved_);
    const File snapshot = SnapshotLocked();
    // Encoding and writing happen outside the lock, so that reads and the
    // changes for the next save go on meanwhile.
    lock.unlock();
    const Status status = write_(path_, Encode(snapshot));
    // Called without the lock, so a callback may use Get() or UpdateThen(). A failed write is not
    // retried by itself: the loop sleeps until another change is queued.
    for (auto& saved : group) saved(status);
    lock.lock();
  }
}

}  // namespace quillora::config
