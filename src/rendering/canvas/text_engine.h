// The text engine behind the Cairo canvas: a fontconfig configuration of its own, made of exactly
// the font files given (the system's fontconfig set-up takes no part, so a receipt looks the
// same on every machine), and the Pango font maps that lay text out with it.
//
// A Pango font map and its caches serve one thread at a time, so the engine lends each drawing
// call a font map of its own and takes it back afterwards; drawings on different threads run in
// parallel and reuse the loaded fonts. The configuration itself is built once and only read
// afterwards.
#pragma once

#include <string>
#include <vector>

#include "foundation/core/thread_annotations.h"

struct _FcConfig;
struct _PangoFontMap;

namespace korvane {

// Font files found for the engine; when none were, `error` says where they were looked for.
struct TFontFiles {
  std::vector<std::string> files;
  std::string error;
};

class TTextEngine {
 public:
  // Adds every file to a new configuration; a file that cannot be added makes the engine
  // unusable (Check says which).
  explicit TTextEngine(const std::vector<std::string>& font_files);
  // The same for the files found; found nothing, the engine is unusable with the search's error.
  explicit TTextEngine(const TFontFiles& found);
  ~TTextEngine();
  TTextEngine(const TTextEngine&) = delete;
  TTextEngine& operator=(const TTextEngine&) = delete;

  // Fails with code 29 (operation_failed) and a message when a font file could not be added or
  // "Ubuntu Mono", regular or bold, does not resolve to that family.
  void Check() const;

  // A font map for one drawing; it goes back to the engine when the lease ends.
  class TLease {
   public:
    TLease(TTextEngine& engine, _PangoFontMap* map) : engine_(&engine), map_(map) {}
    TLease(TLease&& other) noexcept : engine_(other.engine_), map_(other.map_) {
      other.map_ = nullptr;
    }
    TLease& operator=(TLease&&) = delete;
    ~TLease();
    _PangoFontMap* FontMap() const { return map_; }

   private:
    TTextEngine* engine_;
    _PangoFontMap* map_;
  };
  // Check, then a font map that no other drawing holds.
  TLease Acquire();

 private:
  void Release(_PangoFontMap* map);

  _FcConfig* config_ = nullptr;
  std::string error_;  // empty: usable
  Mutex mutex_;
  std::vector<_PangoFontMap*> idle_ GUARDED_BY(mutex_);
};

// The folders searched for the Ubuntu Mono files, in order: the one KORVANE_FONT_DIR names (when
// set), ../share/korvane/fonts beside the running binary (an installed tree) and, for a binary
// inside its build tree, the folder the build found them in.
std::vector<std::string> FontFolders();

// The files of the first folder that holds every Ubuntu Mono file, then DejaVu Sans Mono from
// the system; when no folder holds them, no files and an error naming every folder tried.
TFontFiles FindFontFiles(const std::vector<std::string>& folders);

// The engine on the fonts found in FontFolders(), built once: Ubuntu Mono and DejaVu Sans Mono,
// whose glyphs stand in where Ubuntu Mono has none (the tenge sign ₸). Its Check() names the
// folders tried when none held the fonts.
TTextEngine& DefaultTextEngine();

// The files DefaultTextEngine is made of (empty when no folder held them).
std::vector<std::string> DefaultFontFiles();

}  // namespace korvane
