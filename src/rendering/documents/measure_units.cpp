/*
 * Holds the constant unit table and looks units up by their code text, scanning all 33 entries
 * each time. GetMeasureUnitField finds the single entry with the code and picks one of its members
 * by name through Member. GetMeasureUnitShortName calls it twice and joins the Kazakh and Russian
 * short names. Nothing is cached or written, so the lookups share only the constant table.
 */
#include "rendering/documents/measure_units.h"

#include <array>
#include <optional>

#include "foundation/core/utils.h"

namespace korvane {

namespace {

// name_ru, name_kz, short_name_kz, short_name_ru, code.
constexpr std::array<TMeasureUnit, 33> kUnits = {{
    {"Штука", "Дана", "дана", "шт", "796"},
    {"Килограмм", "Килограмм", "кг", "кг", "116"},
    {"Услуга", "Қызмет", "қзм", "усл", "5114"},
    {"Метр", "Метр", "м", "м", "006"},
    {"Литр", "Литр", "л", "л", "112"},
    {"Погонный метр", "Өткел қума метр", "өқм", "пог.м", "021"},
    {"Тонна", "Тонна", "т", "т", "168"},
    {"Час", "Сағат", "сағ", "ч", "356"},
    {"Сутки", "Тәулік", "тлк", "с", "359"},
    {"Неделя", "Апта", "апт", "нед", "360"},
    {"Месяц", "Ай", "ай", "мес", "362"},
    {"Миллиметр", "Миллиметр", "мм", "мм", "003"},
    {"Сантиметр", "Сантиметр", "см", "см", "004"},
    {"Дециметр", "Дециметр", "дм", "дм", "005"},
    {"Единица", "Бірлік", "брл", "ед", "642"},
    {"Километр", "Километр", "км", "км", "008"},
    {"Гектограмм", "Гектограмм", "гг", "гг", "160"},
    {"Миллиграмм", "Миллиграмм", "мг", "мг", "161"},
    {"Метрический карат", "Метрлік карат", "мкар", "кар", "162"},
    {"Грамм", "Грамм", "г", "г", "163"},
    {"Микрограмм", "Микрограмм", "мкг", "мкг", "164"},
    {"Кубический миллиметр", "Куб миллиметр", "мм³", "мм³", "110"},
    {"Миллилитр", "Миллилитр", "мл", "мл", "111"},
    {"Квадратный метр", "Шаршы метр", "м²", "м²", "055"},
    {"Гектар", "Гектар", "га", "га", "059"},
    {"Квадратный километр", "Шаршы километр", "км²", "км²", "061"},
    {"Лист", "Парақ", "прқ", "лист", "625"},
    {"Пачка", "Бума", "бм", "пач", "728"},
    {"Рулон", "Орам", "орам", "рул", "736"},
    {"Упаковка", "Орама", "орм", "упак", "778"},
    {"Бутылка", "Бөтелке", "бөт", "бут", "868"},
    {"Работа", "Жұмыс", "жұм", "раб", "931"},
    {"Метр кубический", "Куб метр", "м³", "м³", "113"},
}};

// Member names are compared exactly, with case, so "NAME_KZ" is not found. An unknown name gives
// nullopt, which the caller turns into an empty string.
std::optional<std::string_view> Member(const TMeasureUnit& u, std::string_view name) {
  if (name == "name_ru") return u.name_ru;
  if (name == "name_kz") return u.name_kz;
  if (name == "short_name_kz") return u.short_name_kz;
  if (name == "short_name_ru") return u.short_name_ru;
  if (name == "code") return u.code;
  return std::nullopt;
}

}  // namespace

std::span<const TMeasureUnit> MeasureUnits() {
  return kUnits;
}

std::string GetMeasureUnitField(std::string_view code, std::string_view field_name) {
  const TMeasureUnit* found = nullptr;
  // Codes are compared as whole texts: "006" matches metre, while "6", "0796" and "796 " match
  // nothing.
  for (const TMeasureUnit& u : kUnits) {
    if (u.code != code) continue;
    // A second entry with the same code makes the lookup ambiguous, so it yields empty rather than
    // picking either entry.
    if (found) return {};
    found = &u;
  }
  if (!found) return {};
  // The view points into the constant table; the returned string copies its characters.
  return std::string(Member(*found, field_name).value_or(std::string_view{}));
}

std::string GetMeasureUnitShortName(std::string_view code) {
  const std::string ru = GetMeasureUnitField(code, "short_name_ru");
  const std::string kz = GetMeasureUnitField(code, "short_name_kz");
  // Code 116 gives кг twice and returns кг. Code 796 gives шт and дана and returns дана/шт, Kazakh
  // first.
  if (EqualsIgnoreCase(ru, kz)) return ru;
  return kz + "/" + ru;
}

}  // namespace korvane
