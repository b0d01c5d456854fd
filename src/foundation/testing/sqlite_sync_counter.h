// Test support: a VFS put in front of SQLite's default one that counts how often the files it
// opens are synced, to tell a commit that waits for the disk from one that does not. Sessions
// opened while it is installed go through it; remove it only after they are closed.
#pragma once

#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <stdexcept>

namespace korvane::sqlite_test {

class TSyncCounter {
 public:
  // The default VFS is copied, and only its name, per-file size, app data and xOpen are changed.
  // It is then registered as the new default.
  TSyncCounter() {
    real_ = sqlite3_vfs_find(nullptr);
    if (!real_) throw std::runtime_error("no default VFS");
    vfs_ = *real_;
    vfs_.zName = "korvane-sync-counter";
    // Each file buffer holds a TFile followed by the default VFS's own file, which Open places
    // directly after it.
    vfs_.szOsFile = static_cast<int>(sizeof(TFile)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &Open;
    if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) throw std::runtime_error("VFS not taken");
  }
  ~TSyncCounter() {
    // The counting VFS is removed, and the saved one is made the default again.
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  TSyncCounter(const TSyncCounter&) = delete;
  TSyncCounter& operator=(const TSyncCounter&) = delete;

  int Syncs() const { return syncs_; }

 private:
  struct TFile {
    sqlite3_file base;
    sqlite3_file* real;
    TSyncCounter* counter;
  };
  static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<TFile*>(f)->real; }

  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out) {
    // pAppData is set in the constructor to the counter that owns this VFS.
    auto* self = static_cast<TSyncCounter*>(vfs->pAppData);
    auto* file = reinterpret_cast<TFile*>(f);
    // file + 1 points just past the TFile, into the extra szOsFile bytes that the constructor
    // reserved.
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->counter = self;
    const int rc = self->real_->xOpen(self->real_, name, file->real, flags, out);
    // If the inner open fails or sets no methods, pMethods stays null, so SQLite does not call
    // Close on a file that was never opened.
    file->base.pMethods = rc == SQLITE_OK && file->real->pMethods ? &kMethods : nullptr;
    return rc;
  }

  static int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
  static int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    return Real(f)->pMethods->xRead(Real(f), p, n, at);
  }
  static int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    return Real(f)->pMethods->xWrite(Real(f), p, n, at);
  }
  static int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    return Real(f)->pMethods->xTruncate(Real(f), size);
  }
  static int Sync(sqlite3_file* f, int flags) {
    // This is the only call that is counted; every other method passes the call on unchanged.
    ++reinterpret_cast<TFile*>(f)->counter->syncs_;
    return Real(f)->pMethods->xSync(Real(f), flags);
  }
  static int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    return Real(f)->pMethods->xFileSize(Real(f), size);
  }
  static int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
  static int Unlock(sqlite3_file* f, int level) {
    return Real(f)->pMethods->xUnlock(Real(f), level);
  }
  static int CheckReservedLock(sqlite3_file* f, int* out) {
    return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
  }
  static int FileControl(sqlite3_file* f, int op, void* arg) {
    return Real(f)->pMethods->xFileControl(Real(f), op, arg);
  }
  static int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
  static int DeviceCharacteristics(sqlite3_file* f) {
    return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
  }
  static int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** p) {
    return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, p);
  }
  static int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
  }
  static void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
  static int ShmUnmap(sqlite3_file* f, int remove) {
    return Real(f)->pMethods->xShmUnmap(Real(f), remove);
  }
  // Version 2 only (no memory-mapped reads), which every file of the unix VFS supports.
  static constexpr sqlite3_io_methods kMethods = {2,
                                                  &Close,
                                                  &Read,
                                                  &Write,
                                                  &Truncate,
                                                  &Sync,
                                                  &FileSize,
                                                  &Lock,
                                                  &Unlock,
                                                  &CheckReservedLock,
                                                  &FileControl,
                                                  &SectorSize,
                                                  &DeviceCharacteristics,
                                                  &ShmMap,
                                                  &ShmLock,
                                                  &ShmBarrier,
                                                  &ShmUnmap,
                                                  nullptr,
                                                  nullptr};

  // real_ is the VFS that was the default at construction; every file operation is forwarded to
  // it.
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  // The counter is atomic because sessions on several threads can sync at the same time.
  std::atomic<int> syncs_{0};
};

}  // namespace korvane::sqlite_test
