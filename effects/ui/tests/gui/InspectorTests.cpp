// The effects inspector over test documents: it follows the document window, shows the selected
// track's graph with a switch for two tracks, keeps each track's row through the document, and
// closes itself with the last document unless it was opened without one.
#include "LV2Catalog.h"
#include "OVLAudioGraph.h"
#include "OVLAudioGraphView.h"
#include "QVAudioGraphInspector.h"
#include "QVGraphController.h"
#include "TestSupport.h"

#include <QApplication>
#include <QTabBar>

#include <gtest/gtest.h>

#include <map>

using plat::test::runUntil;

namespace {

// Runs the shared effects inspector against small documents and checks what it shows and what it
// hands back. A test opens a document's window and reports it through mainWindowUpdated; the
// inspector looks the window up among the open documents and asks the one found for its track
// count, selected track, graph and row. Selections travel back through the setters, so a
// document's fields reveal what was stored and when. The inspector outlives each test, so the
// fixture installs the lookup beforehand and detaches it afterwards.
QVariantMap ampComponent()
{
    // The LV2 plugins have to be registered first, or the search below would have none of them to
    // find.
    plat::LV2RegisterAudioUnits();
    // Zero subtype and manufacturer act as wildcards, so the loop visits every effect and picks
    // the amp by its plugin URI.
    const AudioComponentDescription any{kAudioUnitType_Effect, 0, 0, 0, 0};
    for (AudioComponent c = plat::AudioComponentFindNext(nullptr, &any); c; c = plat::AudioComponentFindNext(c, &any))
        if (plat::LV2PluginURI(c) == QLatin1String("http://plugin.org.uk/swh-plugins/amp")) {
            AudioComponentDescription d{};
            plat::AudioComponentGetDescription(c, &d);
            return {{"componentType", qint64(d.componentType)},
                    {"componentSubType", qint64(d.componentSubType)},
                    {"componentManufacturer", qint64(d.componentManufacturer)}};
        }
    // Without the amp plugin installed the map is empty, and the row checks, which rely on chains
    // of a known length, lose their basis.
    return {};
}

// A document of one or two tracks, each with a graph of `units` amps.
struct Document : QVAudioGraphInspectorDataSource {
    QWidget window;
    std::vector<std::shared_ptr<OVLAudioGraph>> graphs;
    // Deliberately not checked against the number of graphs, so a test can offer the inspector a
    // track that does not exist.
    uint32_t track = 0;
    std::vector<uint32_t> rows;
    Document(const QString &title, uint32_t tracks, int units = 2)
    {
        window.setWindowTitle(title);
        for (uint32_t t = 0; t < tracks; ++t) {
            graphs.push_back(OVLAudioGraph::create());
            for (int u = 0; u < units; ++u)
                graphs.back()->addNodeWithDictionary(ampComponent());
            rows.push_back(0);
        }
    }
    uint32_t numTracksForGraphInspector(QVAudioGraphInspector *) override { return uint32_t(graphs.size()); }
    uint32_t selectedTrackForGraphInspector(QVAudioGraphInspector *) override { return track; }
    void graphInspectorSetSelectedTrack(QVAudioGraphInspector *, uint32_t t) override { track = t; }
    std::shared_ptr<OVLAudioGraph> graphInspectorGraphForTrack(QVAudioGraphInspector *, uint32_t t) override
    {
        // A track out of range gives no graph, just as the row getter answers UINT32_MAX for it
        // and the row setter ignores it.
        return t < graphs.size() ? graphs[t] : nullptr;
    }
    uint32_t graphInspectorSelectedRowForTrack(QVAudioGraphInspector *, uint32_t t) override
    {
        return t < rows.size() ? rows[t] : UINT32_MAX;
    }
    void graphInspectorSetSelectedRow(QVAudioGraphInspector *, uint32_t row, uint32_t t) override
    {
        if (t < rows.size())
            rows[t] = row;
    }
};

struct Documents : QVAudioGraphInspectorDocuments {
    // Borrows pointers to documents that live on a test's stack. Emptying the map is how a test
    // says that the last document is gone.
    std::map<QWidget *, Document *> open;
    QVAudioGraphInspectorDataSource *documentForWindow(QWidget *window) override
    {
        const auto it = open.find(window);
        return it == open.end() ? nullptr : it->second;
    }
    bool hasOpenDocuments() override { return !open.empty(); }
};

// The one inspector, left hidden and without documents after each test.
struct Inspector : ::testing::Test {
    QVAudioGraphInspector &inspector = QVAudioGraphInspector::sharedInspector();
    Documents documents;
    void SetUp() override { QVAudioGraphInspector::setDocuments(&documents); }
    void TearDown() override
    {
        // The test's own documents are already destroyed here and the lookup goes with the
        // fixture, so the inspector must drop both. Processing events afterwards lets queued work
        // run now rather than in the next test.
        inspector.window()->hide();
        inspector.setDataSource(nullptr);
        QVAudioGraphInspector::setDocuments(nullptr);
        QCoreApplication::processEvents();
    }
    void open(Document &d)
    {
        // Entered before the window is shown and activated, so a lookup triggered by the
        // activation already finds the document.
        documents.open[&d.window] = &d;
        d.window.show();
        d.window.activateWindow();
        runUntil([&] { return d.window.isVisible(); });
    }
    QStringList segments() const
    {
        QStringList out;
        for (int i = 0; i < inspector.trackSelectionControl()->count(); ++i)
            out << inspector.trackSelectionControl()->tabText(i);
        return out;
    }
};

TEST_F(Inspector, FollowsTheDocumentWindowAndKeepsEachTracksRow)
{
    EXPECT_EQ(&inspector, &QVAudioGraphInspector::sharedInspector());
    EXPECT_EQ(inspector.window()->windowType(), Qt::Tool);
    Document stereo("Take 1", 2, 2);
    stereo.rows = {1, 0};
    open(stereo);
    inspector.showWindow();
    // Reports the main window by hand, so the test need not rely on the window system activating
    // it.
    inspector.mainWindowUpdated(&stereo.window);
    EXPECT_EQ(inspector.dataSource(), &stereo);
    EXPECT_EQ(inspector.window()->windowTitle(), "Effects Inspector for: Take 1");
    EXPECT_EQ(segments(), QStringList({"Track One", "Track Two"}));
    EXPECT_FALSE(inspector.trackSelectionControl()->isHidden());
    EXPECT_FALSE(inspector.emptySelection());
    EXPECT_EQ(inspector.audioGraph(), stereo.graphs[0]);
    EXPECT_EQ(inspector.graphView()->selectedRow(), 1) << "the document's remembered row";

    // Switching tracks hands the row over and shows the other track's graph and row.
    inspector.trackSelectionControl()->setCurrentIndex(1);
    EXPECT_EQ(stereo.track, 1u);
    EXPECT_EQ(stereo.rows[0], 1u);
    EXPECT_EQ(inspector.audioGraph(), stereo.graphs[1]);
    EXPECT_EQ(inspector.graphView()->selectedRow(), 0);
    // Selects row 1 on track two. Switching back must store it in that track's slot and bring back
    // row 1 of track one, showing that the two are kept apart.
    inspector.graphView()->setSelectedRow(1);
    inspector.trackSelectionControl()->setCurrentIndex(0);
    EXPECT_EQ(stereo.rows[1], 1u);
    EXPECT_EQ(inspector.graphView()->selectedRow(), 1);

    // Another document's window: the first one keeps its row; a mono one hides the switch.
    Document mono("", 1, 1);
    open(mono);
    // The document still holds row 1 for this track; only the move to the other window should
    // write the 0.
    inspector.graphView()->setSelectedRow(0);
    inspector.mainWindowUpdated(&mono.window);
    EXPECT_EQ(stereo.rows[0], 0u);
    EXPECT_EQ(inspector.dataSource(), &mono);
    EXPECT_EQ(inspector.window()->windowTitle(), "Effects Inspector") << "an untitled window";
    EXPECT_EQ(segments(), QStringList({"Track One"}));
    EXPECT_TRUE(inspector.trackSelectionControl()->isHidden());
    EXPECT_EQ(inspector.audioGraph(), mono.graphs[0]);

    // A window of no document: no data source, the placeholder shows.
    QWidget other;
    other.show();
    inspector.mainWindowUpdated(&other);
    EXPECT_EQ(inspector.dataSource(), nullptr);
    EXPECT_TRUE(inspector.emptySelection());
    EXPECT_EQ(inspector.audioGraph(), nullptr);
    EXPECT_TRUE(inspector.window()->isVisible()) << "documents are still open";
}

TEST_F(Inspector, ClosingTheLastDocumentClosesItUnlessOpenedWithoutOne)
{
    {
        // The inner scope destroys this document before the second half, which needs an inspector
        // opened with no documents at all.
        Document doc("Take 2", 1);
        open(doc);
        inspector.showWindow();
        inspector.mainWindowUpdated(&doc.window);
        ASSERT_EQ(inspector.dataSource(), &doc);
        EXPECT_TRUE(inspector.autoCloseInspector());
        // Emptied before the window closes, so an inspector asking about open documents at that
        // moment is told there are none.
        documents.open.clear();
        doc.window.close();
        EXPECT_EQ(inspector.dataSource(), nullptr) << "let go as its window closed";
        // The data source is gone as soon as close returns, but the panel may need events to run
        // before it hides.
        EXPECT_TRUE(runUntil([&] { return !inspector.window()->isVisible(); }));
    }

    inspector.showWindow();
    EXPECT_FALSE(inspector.autoCloseInspector());
    // Gives a pending automatic close the chance to happen; without this the visibility check
    // could pass too early.
    QCoreApplication::processEvents();
    inspector.mainWindowUpdated(nullptr);
    EXPECT_TRUE(inspector.window()->isVisible()) << "opened without documents, it stays";
    EXPECT_EQ(inspector.dataSource(), nullptr);
    EXPECT_TRUE(inspector.emptySelection());
}

TEST_F(Inspector, DataSourcesWithoutTracksOrOutOfRangeAreShownWithoutHarm)
{
    Document none("Empty", 0);
    open(none);
    inspector.showWindow();
    inspector.mainWindowUpdated(&none.window);
    EXPECT_EQ(inspector.dataSource(), &none);
    EXPECT_TRUE(segments().isEmpty());
    EXPECT_TRUE(inspector.trackSelectionControl()->isHidden());
    EXPECT_EQ(inspector.audioGraph(), nullptr);

    Document odd("Odd", 2, 1);
    // Track 7 of two has no graph, so the view must show no selected row instead of failing.
    odd.track = 7;
    odd.rows = {UINT32_MAX, 5};
    open(odd);
    inspector.mainWindowUpdated(&odd.window);
    EXPECT_EQ(inspector.dataSource(), &odd);
    EXPECT_EQ(inspector.audioGraph(), nullptr);
    EXPECT_EQ(inspector.graphView()->selectedRow(), -1);
    // Now the track is valid but its stored row is 5, while a one-unit chain has only row 0. The
    // field is set directly, so reloadData is needed for the inspector to notice.
    odd.track = 1;
    inspector.reloadData();
    EXPECT_EQ(inspector.graphView()->selectedRow(), -1) << "row 5 of a one-unit chain is no row";
    EXPECT_EQ(inspector.audioGraph(), odd.graphs[1]);

    // Closing the panel hands the row over and lets the data source go.
    inspector.graphView()->setSelectedRow(0);
    inspector.window()->close();
    // The stored row goes from 5 to 0 during the close itself, while the data source may be
    // released only after events have run.
    EXPECT_EQ(odd.rows[1], 0u);
    EXPECT_TRUE(runUntil([&] { return inspector.dataSource() == nullptr; }));
}

} // namespace
