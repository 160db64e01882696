// What reading a WIM's metadata costs an upload: ReadWimInfo on a real multi-image WIM
// made with wimtools, on a large file whose XML data lies at its end (the read is of
// the header and the XML only, whatever the file's size), and on a file that is not a
// WIM (one header read); and the parse of XML data near its bound.
//
//   cmake --build build --target micro_bench && build/micro_bench --benchmark_filter=Wim
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "store/wim.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;

struct Files {
  std::string dir, real, large, plain;
  Files() {
    char tmpl[] = "/tmp/wim-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    real = dir + "/real.wim";
    fs::create_directories(dir + "/src/Windows/System32");
    for (int i = 0; i < 200; ++i) std::ofstream(dir + "/src/Windows/System32/f" + std::to_string(i) + ".dll") << i;
    (void)tarrow::runProcess({"wimcapture", dir + "/src", real, "Windows 11 Pro", "--compress=LZX"});
    for (const char* ed : {"Enterprise", "Education", "Home"})
      (void)tarrow::runProcess({"wimappend", dir + "/src", real, std::string("Windows 11 ") + ed});
    (void)tarrow::runProcess({"wiminfo", real, "1", "--image-property", "WINDOWS/ARCH=9", "--image-property",
                              "WINDOWS/EDITIONID=Professional", "--image-property", "WINDOWS/VERSION/BUILD=22631"});
    // 8 GiB (sparse) with the real file's header and XML data moved to its end.
    large = dir + "/large.wim";
    fs::copy_file(real, large);
    const auto realSize = static_cast<int64_t>(fs::file_size(real));
    const int64_t at = (int64_t(8) << 30) - realSize;
    fs::resize_file(large, static_cast<uintmax_t>(at + realSize));
    std::ifstream in(real, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::fstream out(large, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(at);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    uint64_t xmlOffset = 0;
    for (int i = 0; i < 8; ++i) xmlOffset |= uint64_t(static_cast<unsigned char>(bytes[80 + i])) << (8 * i);
    xmlOffset += static_cast<uint64_t>(at);
    out.seekp(80);
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>(xmlOffset >> (8 * i)));
    plain = dir + "/plain.bin";
    std::ofstream(plain) << std::string(1 << 20, 'x');
  }
  ~Files() { fs::remove_all(dir); }
};

Files& files() {
  static Files f;
  return f;
}

void read(benchmark::State& state, const std::string& path) {
  for (auto _ : state) benchmark::DoNotOptimize(tarrow::store::ReadWimInfo(path));
}

void BM_WimRealMultiImage(benchmark::State& s) { read(s, files().real); }
void BM_WimLargeFileXMLAtTheEnd(benchmark::State& s) { read(s, files().large); }
void BM_WimNotAWim(benchmark::State& s) { read(s, files().plain); }

// The XML of a WIM near the bound of kMaxWimXML bytes of UTF-16 (some 1,500 images): the
// worst a file can ask.
void BM_WimXMLNearTheBound(benchmark::State& state) {
  std::string xml = "<WIM>";
  for (int i = 1; xml.size() * 2 < tarrow::store::kMaxWimXML - 1024; ++i)
    xml += "<IMAGE INDEX=\"" + std::to_string(i) + "\"><NAME>Windows 11 Pro</NAME><FILECOUNT>123456</FILECOUNT>"
           "<TOTALBYTES>21474836480</TOTALBYTES><WINDOWS><ARCH>9</ARCH><EDITIONID>Professional</EDITIONID>"
           "<VERSION><MAJOR>10</MAJOR><MINOR>0</MINOR><BUILD>22631</BUILD><SPBUILD>2861</SPBUILD></VERSION>"
           "<LANGUAGES><LANGUAGE>en-US</LANGUAGE><DEFAULT>en-US</DEFAULT></LANGUAGES></WINDOWS></IMAGE>";
  xml += "</WIM>";
  for (auto _ : state) benchmark::DoNotOptimize(tarrow::store::parseWimXML(xml));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size() * 2));  // as UTF-16 in the file
}

BENCHMARK(BM_WimRealMultiImage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WimLargeFileXMLAtTheEnd)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WimNotAWim)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WimXMLNearTheBound)->Unit(benchmark::kMillisecond);

}  // namespace
