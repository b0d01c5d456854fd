/*
 * Builds a fontconfig configuration of its own from a list of font files and lends out Pango Cairo
 * font maps bound to it, one per drawing. Construction records the first problem in error_ instead
 * of throwing, and Check and Acquire later raise it as operation_failed. Acquire takes an idle map
 * under the mutex or makes a new one; the TLease hands it back through Release, which keeps at
 * most eight idle and frees the rest. FontFolders and FindFontFiles locate the Ubuntu Mono files,
 * and DefaultTextEngine builds one engine on them for the process.
 */
#include "rendering/canvas/text_engine.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "foundation/core/result_codes.h"

namespace korvane {

namespace {

// Idle font maps kept for reuse; more drawings at once make their own and free them afterwards.
constexpr std::size_t kMaxIdleFontMaps = 8;

constexpr const char* kFamily = "Ubuntu Mono";

// The family a request for "Ubuntu Mono" of this weight resolves to in `config`.
std::string ResolvedFamily(FcConfig* config, int weight) {
  // fontconfig's match steps, in order: the pattern takes the config's substitutions and defaults
  // before FcFontMatch. FcFontMatch returns the nearest font even from another family, so the
  // family is read back for the caller to compare.
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(kFamily));
  FcPatternAddInteger(pattern, FC_WEIGHT, weight);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  FcPatternDestroy(pattern);
  std::string family;
  FcChar8* value = nullptr;
  // An empty result means no match, and it never equals kFamily.
  if (match && FcPatternGetString(match, FC_FAMILY, 0, &value) == FcResultMatch)
    family = reinterpret_cast<const char*>(value);
  if (match) FcPatternDestroy(match);
  return family;
}

}  // namespace

TTextEngine::TTextEngine(const std::vector<std::string>& font_files) {
  // FcConfigCreate gives an empty configuration, so only the files added below are known to it.
  config_ = FcConfigCreate();
  if (!config_) {
    error_ = "fontconfig: cannot create a configuration";
    return;
  }
  for (const std::string& file : font_files) {
    // The first file that cannot be added stops the loop; the engine keeps config_ but stays
    // unusable.
    if (!FcConfigAppFontAddFile(config_, reinterpret_cast<const FcChar8*>(file.c_str()))) {
      error_ = "font file cannot be read: " + file;
      return;
    }
  }
  for (int weight : {FC_WEIGHT_REGULAR, FC_WEIGHT_BOLD}) {
    // Only the given files are known, so a match in any other family shows that the regular or
    // bold Ubuntu Mono face is missing.
    if (ResolvedFamily(config_, weight) != kFamily) {
      error_ = std::string("font \"") + kFamily + "\" not found among the font files";
      return;
    }
  }
}

TTextEngine::~TTextEngine() {
  // Idle maps are released before the configuration they were given is destroyed.
  for (PangoFontMap* map : idle_) g_object_unref(map);
  if (config_) FcConfigDestroy(config_);
}

void TTextEngine::Check() const {
  if (!error_.empty()) throw CreateResultError(rc::operation_failed, error_);
}

TTextEngine::TLease TTextEngine::Acquire() {
  // Check runs first, so an unusable engine fails before any font map is made or taken.
  Check();
  {
    // The lock covers only the idle list; a new map is made below without it, so parallel callers
    // do not wait on Pango.
    MutexLock lock(mutex_);
    if (!idle_.empty()) {
      PangoFontMap* map = idle_.back();
      idle_.pop_back();
      return TLease(*this, map);
    }
  }
  PangoFontMap* map = pango_cairo_font_map_new();
  // pango_fc_font_map_set_config needs a fontconfig-based map; a Pango built on another backend
  // fails here.
  if (!PANGO_IS_FC_FONT_MAP(map)) {
    g_object_unref(map);
    throw CreateResultError(rc::operation_failed, "Pango has no fontconfig font map");
  }
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config_);
  return TLease(*this, map);
}

void TTextEngine::Release(PangoFontMap* map) {
  {
    MutexLock lock(mutex_);
    // At most kMaxIdleFontMaps maps stay idle; a surplus map is unreferenced after the lock is
    // dropped.
    if (idle_.size() < kMaxIdleFontMaps) {
      idle_.push_back(map);
      return;
    }
  }
  g_object_unref(map);
}

TTextEngine::TLease::~TLease() {
  // A moved-from lease has a null map, so only its last owner returns the map.
  if (map_) engine_->Release(map_);
}

std::vector<std::string> FontFolders() {
  namespace fs = std::filesystem;
  std::vector<std::string> folders;
  // An empty KORVANE_FONT_DIR counts as unset.
  if (const char* set = std::getenv("KORVANE_FONT_DIR"); set && *set) folders.emplace_back(set);
  std::error_code ec;
  // /proc/self/exe gives the running binary's path; if it cannot be read, neither folder based on
  // the binary is added.
  const fs::path binary = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    folders.push_back((binary.parent_path() / KORVANE_INSTALLED_FONT_DIR).lexically_normal());
    // The build's folder is the checkout's: a binary copied or installed elsewhere must not
    // lean on a checkout that may be gone tomorrow.
    const fs::path build = fs::path(KORVANE_BUILD_DIR).lexically_normal();
    // std::mismatch compares the build path with the binary's path component by component. b
    // reaching build.end() means the build folder is a prefix of the binary's path, for example
    // build folder B and binary B/bin/tool.
    const auto [b, p] = std::mismatch(build.begin(), build.end(), binary.begin(), binary.end());
    if (b == build.end()) folders.emplace_back(KORVANE_FONT_DIR);
  }
  return folders;
}

TFontFiles FindFontFiles(const std::vector<std::string>& folders) {
  namespace fs = std::filesystem;
  // Ubuntu Mono comes as subsets, one file per script; Kazakh letters are in cyrillic-ext.
  static constexpr const char* kUbuntuMono[] = {
      "UbuntuMono-Regular.ttf",
      "UbuntuMono-Bold.ttf",
      "ubuntu-mono-latin-ext-400-normal.ttf",
      "ubuntu-mono-latin-ext-700-normal.ttf",
      "ubuntu-mono-cyrillic-400-normal.ttf",
      "ubuntu-mono-cyrillic-700-normal.ttf",
      "ubuntu-mono-cyrillic-ext-400-normal.ttf",
      "ubuntu-mono-cyrillic-ext-700-normal.ttf"};
  TFontFiles found;
  for (const std::string& folder : folders) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const char* name : kUbuntuMono)
      if (fs::is_regular_file(fs::path(folder) / name, ec)) files.push_back(folder + "/" + name);
    // A folder with only some of the eight files is passed over; files are never mixed from two
    // folders.
    if (files.size() != std::size(kUbuntuMono)) continue;
    for (const char* name : {"DejaVuSansMono.ttf", "DejaVuSansMono-Bold.ttf"})
      files.push_back(std::string(KORVANE_FALLBACK_FONT_DIR) + "/" + name);
    found.files = std::move(files);
    return found;
  }
  found.error =
      "Ubuntu Mono (UbuntuMono-Regular.ttf and its subsets) is in none of the folders tried "
      "(KORVANE_FONT_DIR, then ../share/korvane/fonts beside the binary, then the build's "
      "folder):";
  // The first folder follows a space and each later one a comma, giving "a", "b".
  const char* separator = " ";
  for (const std::string& folder : folders) {
    found.error += separator + ("\"" + folder + "\"");
    separator = ", ";
  }
  if (folders.empty()) found.error += " none";
  return found;
}

TTextEngine::TTextEngine(const TFontFiles& found)
    : TTextEngine(found.error.empty() ? found.files : std::vector<std::string>{}) {
  if (!found.error.empty()) error_ = found.error;
}

std::vector<std::string> DefaultFontFiles() {
  // The search runs once, on the first call, and C++ makes that first initialisation thread-safe.
  static const TFontFiles found = FindFontFiles(FontFolders());
  return found.files;
}

TTextEngine& DefaultTextEngine() {
  // Built on first use and kept until the program exits; this search runs apart from the one in
  // DefaultFontFiles.
  static TTextEngine engine(FindFontFiles(FontFolders()));
  return engine;
}

}  // namespace korvane
