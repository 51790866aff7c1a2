#pragma once

// A SQLite VFS that simulates a power cut, the way SQLite tests itself. It wraps the default VFS
// and, for every database, write-ahead log and journal file, keeps the bytes that were on disk
// at that file's last sync. Writes go through to the real file (so the running connection reads
// back what it wrote), but syncs are only recorded: what counts as durable is decided here.
//
// At a chosen I/O call (writes, truncations and syncs are counted together) the power goes: that
// call and every later one changes nothing on disk, while the connection carries on as if they
// had worked. settle() then leaves each file as the disk would hold it after the cut:
//   DropUnsynced   every write since the file's last sync is lost;
//   TearLastWrite  the writes before the cut reached the disk in order, and the write in flight
//                  at the cut landed only in part: a prefix of its 512-byte sectors (a prefix of
//                  its bytes when shorter), the rest keeping the old bytes.
// Both respect what the unix VFS promises SQLite (powersafe overwrite: no byte outside a write
// changes). Deleting a file and creating one count as durable at once. Real fsyncs are skipped.
//
// Construction makes it SQLite's default VFS, so code that opens files the ordinary way runs on
// it; destruction gives the default back. One at a time per process.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorl::testing {

enum class PowerCutMode { DropUnsynced, TearLastWrite };

class PowerLossVfs {
public:
    static constexpr std::uint64_t kNever = UINT64_MAX;
    static constexpr int kSectorBytes = 512;

    // `cut_at`: the 1-based I/O call at which the power goes (kNever: it stays on). `tear_seed`
    // picks how much of the torn write lands.
    PowerLossVfs(std::uint64_t cut_at, PowerCutMode mode, std::uint64_t tear_seed = 0)
        : cut_at_(cut_at), mode_(mode), tear_random_(tear_seed) {
        real_ = sqlite3_vfs_find(nullptr);
        if (real_ == nullptr) throw std::runtime_error("no default SQLite VFS");
        vfs_.iVersion = 2;
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.mxPathname = real_->mxPathname;
        vfs_.zName = "quorl-power-loss";
        vfs_.pAppData = this;
        vfs_.xOpen = &x_open;
        vfs_.xDelete = &x_delete;
        vfs_.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
            return real_of(v)->xAccess(real_of(v), name, flags, out);
        };
        vfs_.xFullPathname = [](sqlite3_vfs* v, const char* name, int n, char* out) {
            return real_of(v)->xFullPathname(real_of(v), name, n, out);
        };
        vfs_.xDlOpen = [](sqlite3_vfs* v, const char* name) { return real_of(v)->xDlOpen(real_of(v), name); };
        vfs_.xDlError = [](sqlite3_vfs* v, int n, char* out) { real_of(v)->xDlError(real_of(v), n, out); };
        vfs_.xDlSym = [](sqlite3_vfs* v, void* handle, const char* name) {
            return real_of(v)->xDlSym(real_of(v), handle, name);
        };
        vfs_.xDlClose = [](sqlite3_vfs* v, void* handle) { real_of(v)->xDlClose(real_of(v), handle); };
        vfs_.xRandomness = [](sqlite3_vfs* v, int n, char* out) { return real_of(v)->xRandomness(real_of(v), n, out); };
        vfs_.xSleep = [](sqlite3_vfs* v, int micros) { return real_of(v)->xSleep(real_of(v), micros); };
        vfs_.xCurrentTime = [](sqlite3_vfs* v, double* out) { return real_of(v)->xCurrentTime(real_of(v), out); };
        vfs_.xGetLastError = [](sqlite3_vfs* v, int n, char* out) {
            return real_of(v)->xGetLastError(real_of(v), n, out);
        };
        vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
            return real_of(v)->xCurrentTimeInt64(real_of(v), out);
        };
        if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) throw std::runtime_error("cannot register the VFS");
    }

    ~PowerLossVfs() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
    }

    PowerLossVfs(const PowerLossVfs&) = delete;
    PowerLossVfs& operator=(const PowerLossVfs&) = delete;

    // I/O calls counted so far (up to and including the cut).
    std::uint64_t io_calls() const { return calls_.load(); }
    // Whether the power has gone. Set before the call that cut returns, so an operation that
    // returns while this is still false had every one of its syncs done with the power on.
    bool cut() const { return dead_.load(); }

    // Leaves every tracked file as the disk holds it after the cut (or now, with the power still
    // on: then drop mode keeps the synced bytes only). Call once every connection is closed.
    void settle() {
        std::lock_guard lock(mutex_);
        dead_ = true;
        if (mode_ != PowerCutMode::DropUnsynced) return;
        for (auto& [path, image] : images_) {
            if (!image.exists) {
                std::remove(path.c_str());
                continue;
            }
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(image.durable.data(), static_cast<std::streamsize>(image.durable.size()));
            if (!out) throw std::runtime_error("cannot write back " + path);
        }
    }

private:
    struct Change {
        bool truncate = false;
        sqlite3_int64 offset = 0;  // where the bytes go, or the new size
        std::string bytes;
    };
    struct Image {
        std::string durable;  // the file's bytes as of its last sync
        bool exists = true;
        std::vector<Change> pending;  // since the last sync, in order
    };
    // SQLite allocates vfs_.szOsFile bytes per open file: this header, then the real file.
    struct File {
        sqlite3_file base;
        PowerLossVfs* owner;
        Image* image;  // null for files whose durability does not matter (temporary ones)
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static_assert(sizeof(File) % 8 == 0, "the real file must start aligned");

    static PowerLossVfs* self_of(sqlite3_vfs* v) { return static_cast<PowerLossVfs*>(v->pAppData); }
    static sqlite3_vfs* real_of(sqlite3_vfs* v) { return self_of(v)->real_; }
    static File* file_of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

    static void apply(std::string& bytes, const Change& change) {
        const auto at = static_cast<std::size_t>(change.offset);
        if (change.truncate) {
            bytes.resize(at);
            return;
        }
        if (bytes.size() < at + change.bytes.size()) bytes.resize(at + change.bytes.size(), '\0');
        std::memcpy(bytes.data() + at, change.bytes.data(), change.bytes.size());
    }

    static std::string read_whole(sqlite3_file* real) {
        sqlite3_int64 size = 0;
        if (real->pMethods->xFileSize(real, &size) != SQLITE_OK || size <= 0) return {};
        std::string bytes(static_cast<std::size_t>(size), '\0');
        if (real->pMethods->xRead(real, bytes.data(), static_cast<int>(size), 0) != SQLITE_OK) {
            throw std::runtime_error("cannot read a file back");
        }
        return bytes;
    }

    // Counts one I/O call; true when the power goes at it. Caller holds mutex_.
    bool reaches_cut() {
        const std::uint64_t call = calls_.fetch_add(1) + 1;
        if (call != cut_at_) return false;
        dead_ = true;
        return true;
    }

    static int x_open(sqlite3_vfs* v, const char* name, sqlite3_file* file, int flags, int* out_flags) {
        PowerLossVfs* self = self_of(v);
        File* f = file_of(file);
        f->base.pMethods = nullptr;
        f->owner = self;
        f->image = nullptr;
        const int rc = self->real_->xOpen(self->real_, name, f->real(), flags, out_flags);
        if (rc != SQLITE_OK) return rc;
        f->base.pMethods = &kMethods;
        constexpr int kKept = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL;
        if (name != nullptr && (flags & kKept) != 0) {
            std::lock_guard lock(self->mutex_);
            auto [it, fresh] = self->images_.try_emplace(name);
            if (fresh || !it->second.exists) {
                it->second.durable = read_whole(f->real());
                it->second.exists = true;
                it->second.pending.clear();
            }
            f->image = &it->second;
        }
        return SQLITE_OK;
    }

    static int x_delete(sqlite3_vfs* v, const char* name, int sync_dir) {
        PowerLossVfs* self = self_of(v);
        std::lock_guard lock(self->mutex_);
        if (self->dead_) return SQLITE_OK;
        const int rc = self->real_->xDelete(self->real_, name, sync_dir);
        if (rc == SQLITE_OK) {
            auto it = self->images_.find(name);
            if (it != self->images_.end()) it->second = Image{{}, false, {}};
        }
        return rc;
    }

    static int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
        File* f = file_of(file);
        sqlite3_file* real = f->real();
        if (f->image == nullptr) return real->pMethods->xWrite(real, data, amount, offset);
        PowerLossVfs* self = f->owner;
        std::lock_guard lock(self->mutex_);
        if (self->dead_) return SQLITE_OK;
        if (self->reaches_cut()) {
            if (self->mode_ == PowerCutMode::TearLastWrite && amount > 0) {
                // Some but not all of it: whole sectors when it spans several, else bytes.
                int landed = 0;
                if (amount > kSectorBytes) {
                    const int sectors = (amount + kSectorBytes - 1) / kSectorBytes;
                    landed = std::min(amount, kSectorBytes * static_cast<int>(1 + self->tear_random_() %
                                                                                      static_cast<unsigned>(sectors - 1)));
                } else {
                    landed = static_cast<int>(self->tear_random_() % static_cast<unsigned>(amount));
                }
                if (landed > 0) real->pMethods->xWrite(real, data, landed, offset);
            }
            return SQLITE_OK;
        }
        const int rc = real->pMethods->xWrite(real, data, amount, offset);
        if (rc == SQLITE_OK) {
            f->image->pending.push_back(
                Change{false, offset, std::string(static_cast<const char*>(data), static_cast<std::size_t>(amount))});
        }
        return rc;
    }

    static int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
        File* f = file_of(file);
        sqlite3_file* real = f->real();
        if (f->image == nullptr) return real->pMethods->xTruncate(real, size);
        PowerLossVfs* self = f->owner;
        std::lock_guard lock(self->mutex_);
        if (self->dead_ || self->reaches_cut()) return SQLITE_OK;
        const int rc = real->pMethods->xTruncate(real, size);
        if (rc == SQLITE_OK) f->image->pending.push_back(Change{true, size, {}});
        return rc;
    }

    static int x_sync(sqlite3_file* file, int) {
        File* f = file_of(file);
        if (f->image == nullptr) return SQLITE_OK;
        PowerLossVfs* self = f->owner;
        std::lock_guard lock(self->mutex_);
        if (self->dead_ || self->reaches_cut()) return SQLITE_OK;
        for (const Change& change : f->image->pending) apply(f->image->durable, change);
        f->image->pending.clear();
        return SQLITE_OK;
    }

    static inline const sqlite3_io_methods kMethods = {
        2,  // shared memory, no memory-mapped reads: every page comes through xRead
        [](sqlite3_file* f) { return file_of(f)->real()->pMethods->xClose(file_of(f)->real()); },
        [](sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
            return file_of(f)->real()->pMethods->xRead(file_of(f)->real(), out, n, at);
        },
        &x_write,
        &x_truncate,
        &x_sync,
        [](sqlite3_file* f, sqlite3_int64* size) {
            return file_of(f)->real()->pMethods->xFileSize(file_of(f)->real(), size);
        },
        [](sqlite3_file* f, int level) { return file_of(f)->real()->pMethods->xLock(file_of(f)->real(), level); },
        [](sqlite3_file* f, int level) { return file_of(f)->real()->pMethods->xUnlock(file_of(f)->real(), level); },
        [](sqlite3_file* f, int* out) {
            return file_of(f)->real()->pMethods->xCheckReservedLock(file_of(f)->real(), out);
        },
        [](sqlite3_file* f, int op, void* arg) {
            return file_of(f)->real()->pMethods->xFileControl(file_of(f)->real(), op, arg);
        },
        [](sqlite3_file* f) { return file_of(f)->real()->pMethods->xSectorSize(file_of(f)->real()); },
        [](sqlite3_file* f) { return file_of(f)->real()->pMethods->xDeviceCharacteristics(file_of(f)->real()); },
        [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
            return file_of(f)->real()->pMethods->xShmMap(file_of(f)->real(), page, size, extend, out);
        },
        [](sqlite3_file* f, int offset, int n, int flags) {
            return file_of(f)->real()->pMethods->xShmLock(file_of(f)->real(), offset, n, flags);
        },
        [](sqlite3_file* f) { file_of(f)->real()->pMethods->xShmBarrier(file_of(f)->real()); },
        [](sqlite3_file* f, int delete_flag) {
            return file_of(f)->real()->pMethods->xShmUnmap(file_of(f)->real(), delete_flag);
        },
        nullptr,
        nullptr,
    };

    sqlite3_vfs vfs_{};
    sqlite3_vfs* real_ = nullptr;
    const std::uint64_t cut_at_;
    const PowerCutMode mode_;
    std::mt19937_64 tear_random_;
    std::mutex mutex_;
    std::map<std::string, Image> images_;
    std::atomic<std::uint64_t> calls_{0};
    std::atomic<bool> dead_{false};
};

}  // namespace quorl::testing
