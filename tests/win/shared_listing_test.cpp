// Requests for the same folder listing at the same time share one restic run.
// A fake lister stands in for `restic ls` and blocks until the test lets it
// end; a waiting request's first cancel poll tells the test it joined.
#include "plugin/shared_listing.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "snapshots/listing_cache.h"
#include "support/text.h"

namespace tarnwick {
namespace {

constexpr char kSnapshot[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Fake {
  std::atomic<int> calls{0};
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ResticStatus first_status = ResticStatus::ok;  // the first run's; later runs give records
  bool is_file = false;
  ~Fake() {
    CloseHandle(started);
    CloseHandle(release);
  }
} * fake = nullptr;

ResticStatus fake_lister(const char16_t*, const RepositoryAccess*, const char*, const char16_t* folder,
                         const RunControl*, CompactRecords* records, bool* is_file, char16_t* message,
                         size_t capacity, size_t) noexcept {
  int call = ++fake->calls;
  SetEvent(fake->started);
  WaitForSingleObject(fake->release, INFINITE);
  records->clear();
  *is_file = false;
  ResticStatus status = call == 1 ? fake->first_status : ResticStatus::ok;
  if (status == ResticStatus::path_not_found) {
    *is_file = fake->is_file;
    copy_truncated(message, capacity, u"not a folder");
    return status;
  }
  if (status != ResticStatus::ok) return status;
  char16_t name[260];
  format_to(name, 260, u"%ls run %d", folder, call);
  records->add(std::u16string_view(name), kFolderAttributes, 0);
  return status;
}

// A listing restic gave stays for a few seconds: each case lists under a
// generation of its own, so that no case gets an earlier case's listing.
uint64_t case_generation = 1;

// One request: its own settings, control and message, like a host call.
struct Request {
  Settings settings;
  Repository repository;
  RunControl control;
  char16_t message[512] = {};
  std::u16string path = u"/data";
  uint64_t generation = case_generation;
  int from_cache = 1;
  HANDLE waiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set by its first cancel poll
  bool cancel = false;
  ResticStatus status = ResticStatus::invalid_argument;
  CompactRecords records;
  bool is_file = false;
  std::thread thread;

  Request() {
    repository.alias = u"repo";
    repository.location = u"C:\\repositories\\repo";
    control.cancel_poll = [](void* self) {
      auto* request = static_cast<Request*>(self);
      SetEvent(request->waiting);
      return request->cancel ? 1 : 0;
    };
    control.cancel_context = this;
  }
  ~Request() {
    if (thread.joinable()) thread.join();
    CloseHandle(waiting);
  }
  void start() {
    thread = std::thread([this] {
      RepositoryAccess access{};
      OperationContext context{&settings, &repository, &access, from_cache, &control, generation, message, 512};
      status = list_folder_shared(context, kSnapshot, path.c_str(), &records, &is_file);
    });
  }
  std::u16string first_name() const {
    if (records.empty()) return u"";
    FindData record;
    records.expand(0, record);
    return record.file_name;
  }
};

class SharedListing : public testing::Test {
 protected:
  void SetUp() override {
    ++case_generation;
    fake = &fake_;
    set_folder_lister(fake_lister);
  }
  void TearDown() override {
    set_folder_lister(nullptr);
    fake = nullptr;
  }
  // `first` starts the run; `second` starts once it runs and is waiting (or
  // running its own) before the run is let go.
  void run_both(Request& first, Request& second, bool second_waits = true) {
    first.start();
    ASSERT_EQ(WaitForSingleObject(fake_.started, 30000), WAIT_OBJECT_0);
    second.start();
    if (second_waits) ASSERT_EQ(WaitForSingleObject(second.waiting, 30000), WAIT_OBJECT_0);
    SetEvent(fake_.release);
    first.thread.join();
    second.thread.join();
  }
  Fake fake_;
};

TEST_F(SharedListing, TheSecondRequestTakesTheFirstOnesRecords) {
  Request first, second;
  run_both(first, second);
  EXPECT_EQ(fake_.calls.load(), 1);
  EXPECT_EQ(first.status, ResticStatus::ok);
  EXPECT_EQ(second.status, ResticStatus::ok);
  EXPECT_EQ(first.first_name(), u"/data run 1");
  EXPECT_EQ(second.first_name(), u"/data run 1");
}

TEST_F(SharedListing, NotAFolderIsSharedWithItsMessage) {
  fake_.first_status = ResticStatus::path_not_found;
  fake_.is_file = true;
  Request first, second;
  run_both(first, second);
  EXPECT_EQ(fake_.calls.load(), 1);
  EXPECT_EQ(second.status, ResticStatus::path_not_found);
  EXPECT_TRUE(second.is_file);
  EXPECT_EQ(std::u16string(second.message), u"not a folder");
}

// What belongs to the first request alone: the second one runs restic itself.
TEST_F(SharedListing, AFailedRunIsNotShared) {
  for (ResticStatus status : {ResticStatus::cancelled, ResticStatus::timeout, ResticStatus::wrong_password,
                              ResticStatus::credentials_refused, ResticStatus::repository_locked}) {
    ++case_generation;
    fake_.calls = 0;
    fake_.first_status = status;
    ResetEvent(fake_.started);
    ResetEvent(fake_.release);
    Request first, second;
    run_both(first, second);
    EXPECT_EQ(fake_.calls.load(), 2) << static_cast<int>(status);
    EXPECT_EQ(first.status, status);
    EXPECT_EQ(second.status, ResticStatus::ok);
    EXPECT_EQ(second.first_name(), u"/data run 2");
  }
}

TEST_F(SharedListing, AWaitingRequestCanBeCancelled) {
  Request first, second;
  second.cancel = true;
  first.start();
  ASSERT_EQ(WaitForSingleObject(fake_.started, 30000), WAIT_OBJECT_0);
  second.start();
  second.thread.join();  // ends while the run goes on
  EXPECT_EQ(second.status, ResticStatus::cancelled);
  SetEvent(fake_.release);
  first.thread.join();
  EXPECT_EQ(first.status, ResticStatus::ok);
  EXPECT_EQ(first.first_name(), u"/data run 1");
  EXPECT_EQ(fake_.calls.load(), 1);
}

TEST_F(SharedListing, OnlyTheSameListingIsShared) {
  struct Case {
    const char* what;
    void (*change)(Request&);
  } cases[] = {
      {"another folder", [](Request& r) { r.path = u"/data/folder"; }},
      {"another generation (a forget came between)", [](Request& r) { r.generation = UINT64_MAX; }},
      {"another repository location", [](Request& r) { r.repository.location = u"D:\\elsewhere"; }},
      {"another restic", [](Request& r) { r.settings.restic_exe = u"C:\\other\\restic.exe"; }},
  };
  for (const Case& c : cases) {
    ++case_generation;
    fake_.calls = 0;
    ResetEvent(fake_.started);
    ResetEvent(fake_.release);
    Request first, second;
    c.change(second);
    first.start();
    ASSERT_EQ(WaitForSingleObject(fake_.started, 30000), WAIT_OBJECT_0);
    ResetEvent(fake_.started);
    second.start();
    ASSERT_EQ(WaitForSingleObject(fake_.started, 30000), WAIT_OBJECT_0) << c.what;  // a run of its own
    SetEvent(fake_.release);
    first.thread.join();
    second.thread.join();
    EXPECT_EQ(fake_.calls.load(), 2) << c.what;
    EXPECT_EQ(second.status, ResticStatus::ok) << c.what;
  }
}

TEST_F(SharedListing, AListingJustGivenServesTheSameRequestRightAfter) {
  SetEvent(fake_.release);  // every run ends at once
  Request first, again, typed, other;
  first.start();
  first.thread.join();
  again.start();
  again.thread.join();
  EXPECT_EQ(fake_.calls.load(), 1);
  EXPECT_EQ(again.status, ResticStatus::ok);
  EXPECT_EQ(again.first_name(), u"/data run 1");
  // A password just typed is not known to be right yet: restic runs for it.
  typed.from_cache = 0;
  typed.start();
  typed.thread.join();
  EXPECT_EQ(typed.first_name(), u"/data run 2");
  other.path = u"/other";
  other.start();
  other.thread.join();
  EXPECT_EQ(other.first_name(), u"/other run 3");
}

// A forget after a request recalled its credentials (its generation is from
// before the forget) takes back a listing read before the forget as well.
TEST_F(SharedListing, AForgetTakesBackAListingJustGiven) {
  SetEvent(fake_.release);
  Request first, again;
  for (Request* r : {&first, &again}) {
    r->repository.alias = u"forgotten";
    r->generation = current_generation();
  }
  first.start();
  first.thread.join();
  forget_repository_listings(u"FORGOTTEN");
  again.start();
  again.thread.join();
  EXPECT_EQ(fake_.calls.load(), 2);
  EXPECT_EQ(again.first_name(), u"/data run 2");
}

}  // namespace
}  // namespace tarnwick
