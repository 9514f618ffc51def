// Shows the transfer grid with rows in each state and both transports and writes a
// screenshot of it: run under a virtual X display (xvfb-run), QT_SCALE_FACTOR=2 for the
// @2x one.
//   file_list_sample OUT.png
#include <QApplication>
#include <QTableView>
#include <QTest>
#include <QWidget>

#include "app/ui/file_list.h"
#include "sample_shot.h"

int main(int argc, char** argv) {
  using namespace quillet::app;
  const char* out = quillet::testing::ShotPath(argc, argv, "file_list_sample");
  if (!out) return 2;
  QApplication app(argc, argv);
  TCoreFile list{nullptr, nullptr};
  struct Row {
    const char* sid;
    int typ;
    const char* file;
    const char* jid;
    int64_t size;
    bool send;
    int64_t count;
  };
  const Row rows[] = {
      {"s5a1c0e2", kTransferSocks5, "/home/juliet/letters/to-romeo.pdf",
       "romeo@verona.example/laptop", 482133, true, kFileSuccess},
      {"file7788213", kTransferJingle, "balcony.jpg", "romeo@verona.example/quillet1", 2310044,
       false, 1386026},
      {"s9f00b31", kTransferSocks5, "recipe.txt", "nurse@verona.example/kitchen", 1210, false,
       kFileWaiting},
      {"file1290431", kTransferJingle, "/home/juliet/music/lute-song.ogg",
       "mercutio@verona.example/quillet1", 5102291, true, kFileConnecting},
      {"s0d4e6a9", kTransferSocks5, "map-of-mantua.png", "balthasar@mantua.example/road", 90412,
       false, kFileFailed},
      {"file5521907", kTransferJingle, "/home/juliet/poem.txt", "tybalt@verona.example/quillet1",
       733, true, kFileCanceled},
      {"s77e1b02", kTransferSocks5, "invoice.exe", "apothecary@mantua.example/shop", 64000, false,
       kFileInfected},
  };
  for (const Row& r : rows) {
    list.AddFile(r.sid, r.typ, r.file, r.jid, r.size, r.send);
    if (r.count != kFileWaiting) list.FileStatus(r.sid, r.count);
  }
  // A light desk behind the window, as the other screenshots have.
  constexpr int kGap = 16, kW = 1000, kH = 290;
  const auto desk = quillet::testing::SampleDesk(kW + 2 * kGap, kH + 2 * kGap);
  TfmFileList w(list);
  w.setGeometry(kGap, kGap, kW, kH);
  w.show();
  w.Grid()->selectRow(1);
  QTest::qWait(600);  // let the server map and paint everything
  return quillet::testing::SaveSampleShot(*desk, out, "file_list_sample");
}
