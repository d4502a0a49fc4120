/*
 * Tests the animated background at two levels. The first tests drive a ParticleSystem directly,
 * with scripted or seeded random numbers, and check its arithmetic for placing, moving, wrapping,
 * pushing and joining particles. The later ones load QML into a real window through Scene, which
 * replaces the field's clock with a number the test moves, so that positions can be computed
 * exactly however many frames are drawn. The usual order there is load, wait for frames, advance
 * the clock, wait again, then compare positions, counters or pixels. FlushLog adds what the
 * software renderer repainted in each frame.
 */
#include <background/particle_field.h>
#include <background/particle_system.h>
#include <algorithm>
#include <cmath>
#include <memory>
#include <particle_field_seam.h>
#include <QElapsedTimer>
#include <QImage>
#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScreen>
#include <QSGRendererInterface>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <random>
#include <set>

// Pulls the statically linked QML module into the test program, so that `import Tessaly` in the
// scenes below finds its types.
Q_IMPORT_QML_PLUGIN(TessalyPlugin)

using namespace tessaly;
using Particle = ParticleSystem::Particle;

// Lets a Particle be a column of a test table and be read back with QFETCH.
Q_DECLARE_METATYPE(Particle)

namespace {

// Hands out the given values in turn, over and over.
ParticleSystem::RandomSource scripted(std::vector<double> values) {
    // The position is held by shared_ptr because std::function copies its target: every copy of
    // the source goes on from the same place. With seven values the eighth call returns the first
    // again. The list must not be empty, as its size is the divisor.
    auto state = std::make_shared<std::pair<std::vector<double>, size_t>>(std::move(values), 0);
    return [state] {
        const double value = state->first[state->second % state->first.size()];
        ++state->second;
        return value;
    };
}

ParticleSystem::RandomSource seeded(unsigned seed) {
    // The engine is shared between copies of the source for the same reason as in scripted().
    // Equal seeds give equal sequences, with values from 0 up to but not including 1.
    auto engine = std::make_shared<std::mt19937_64>(seed);
    return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

Particle particle(double x, double y, double vx = 0, double vy = 0, double radius = 5) {
    return Particle{x, y, vx, vy, radius};
}

// An absolute tolerance, enough for a few operations on coordinates in the hundreds. A NaN on
// either side compares as false and so fails the check.
bool near(double a, double b, double tolerance = 1e-9) {
    return std::abs(a - b) <= tolerance;
}

// Compares the three colour channels one by one and ignores alpha.
bool sameColor(QRgb pixel, QColor expected, int tolerance) {
    return std::abs(qRed(pixel) - expected.red()) <= tolerance &&
           std::abs(qGreen(pixel) - expected.green()) <= tolerance &&
           std::abs(qBlue(pixel) - expected.blue()) <= tolerance;
}

// The largest difference of any colour channel between two pictures of the same size.
int largestDifference(const QImage& a, const QImage& b) {
    // Both pictures are brought to one format first. The loops run over the size of `left`, so the
    // caller has to compare the sizes beforehand.
    const QImage left = a.convertToFormat(QImage::Format_RGB32);
    const QImage right = b.convertToFormat(QImage::Format_RGB32);
    int largest = 0;
    for (int y = 0; y < left.height(); ++y) {
        for (int x = 0; x < left.width(); ++x) {
            const QRgb p = left.pixel(x, y);
            const QRgb q = right.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q))});
        }
    }
    return largest;
}

// The areas that the software renderer flushed to the window, frame by frame, read from its
// debug log (which the tests switch on).
struct FlushLog {
    // Static because Qt takes a plain function as its message handler, which cannot carry an
    // object. Only one FlushLog can therefore be in use at a time.
    static inline std::vector<QRect>* bounds = nullptr;
    static inline QtMessageHandler previous = nullptr;

    std::vector<QRect> frames;

    FlushLog() {
        QLoggingCategory::setFilterRules(QStringLiteral("qt.scenegraph.softwarecontext.renderer.debug=true"));
        // Set before the handler is installed, so that the first message already finds the list.
        bounds = &frames;
        previous = qInstallMessageHandler(&FlushLog::handle);
    }
    ~FlushLog() {
        // The reverse of the constructor: the handler goes first, so that no message reaches a
        // list that is about to disappear.
        qInstallMessageHandler(previous);
        bounds = nullptr;
        QLoggingCategory::setFilterRules(QString());
    }

    // "render QRegion(x,y wxh) ..." or "render QRegion(size=n, bounds=QRect(x,y wxh) - [...]) ...".
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (bounds && qstrcmp(context.category, "qt.scenegraph.softwarecontext.renderer") == 0 &&
            message.startsWith(QStringLiteral("render "))) {
            // The first "x,y wxh" in the text is wanted in both forms: for one rectangle it is the
            // rectangle, for several it is their bounds, which stand before the list. In "size=2,
            // bounds=" the comma is followed by a space, so that part cannot match.
            static const QRegularExpression rect(QStringLiteral(R"((-?\d+),(-?\d+) (\d+)x(\d+))"));
            if (message.contains(QStringLiteral("QRegion(null)"))) {
                // A frame that flushed nothing is kept as an empty rectangle, so it still counts
                // as a frame.
                bounds->push_back(QRect());
            } else if (const QRegularExpressionMatch m = rect.match(message); m.hasMatch()) {
                bounds->push_back(QRect(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                                        m.captured(4).toInt()));
            }
        }
        // Passed on, so that the test's usual log output is not swallowed.
        if (previous) {
            previous(type, context, message);
        }
    }
};

// A BackgroundWrapper in a window of its own, with a frame clock the test moves by hand.
struct Scene {
    // Members are destroyed from last to first: the item tree goes before the window that shows
    // it, and both go before the engine that created the items.
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QQuickItem> root;
    // Belongs to the item tree under `root`; valid only after load() has succeeded.
    ParticleField* field = nullptr;
    qint64 nowNs = 1'000'000'000;
    int swapped = 0;

    bool load(const QByteArray& qml, QSize size, std::vector<Particle> particles = {}) {
        // The module's QML types are found through its qmldir in the resources.
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData(qml, QUrl(QStringLiteral("qrc:/background_scene.qml")));
        // create() returns null when the QML has an error, and the cast gives null when the root
        // is not an item; both end in the branch below.
        root.reset(qobject_cast<QQuickItem*>(component.create()));
        if (!root) {
            qWarning().noquote() << component.errorString();
            return false;
        }
        // This shows the item in the window but does not hand over ownership, which stays with
        // `root`.
        root->setParentItem(window.contentItem());
        // findChild looks at descendants and not at the root itself, so a scene that uses a bare
        // ParticleField has to wrap it in an Item.
        field = root->findChild<ParticleField*>();
        if (!field) {
            return false;
        }
        // The clock and the particles are set before the window is shown, so the first frame
        // already uses them. An empty list leaves the field with the random set it makes itself.
        ParticleFieldSeam::setClock(*field, [this] { return nowNs; });
        if (!particles.empty()) {
            ParticleFieldSeam::system(*field).setParticles(std::move(particles));
        }
        // With the window as receiver the counter is raised on the window's thread, even if a
        // render thread sends the signal.
        QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [this] { ++swapped; });
        window.resize(size);
        window.show();
        return QTest::qWaitForWindowExposed(&window);
    }

    // Only changes the number that the field's clock returns. Nothing moves until a later frame
    // reads it, so a call to waitFrames has to follow.
    void advance(double seconds) { nowNs += static_cast<qint64>(std::llround(seconds * 1e9)); }

    bool waitFrames(quint64 frames) {
        // Counted from now, so frames drawn earlier do not help. False after five seconds without
        // enough frames.
        const quint64 target = field->frameCount() + frames;
        return QTest::qWaitFor([&] { return field->frameCount() >= target; }, 5000);
    }

    const Particle& at(size_t i) const { return field->system().particles().at(i); }
};

const QByteArray plainScene = R"(
import QtQuick
import Tessaly
BackgroundWrapper {
    width: 600
    height: 400
}
)";

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table for
// the slot of the same name, which then runs once for each row.
class TestBackgroundWrapper : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void newSetFollowsTheTable() {
        // One particle's draws: radius, x, y, |vx|, sign of vx, |vy|, sign of vy.
        ParticleSystem system(scripted({0.0, 0.25, 0.5, 0.1, 0.2, 0.9, 0.7}));
        // Seven values serve seven draws, so the script starts over with every particle and all of
        // them are alike; looking at the first is enough. Expected: radius 3 + 0 * 10, x 0.25 *
        // 600 = 150, y 0.5 * 400 = 200, vx 0.1 * 30 = 3 made negative by the draw 0.2, and vy 0.9
        // * 30 = 27 kept positive by 0.7.
        system.populate(600, 400);
        QCOMPARE(system.particles().size(), size_t(30));
        const Particle& p = system.particles().front();
        QVERIFY(near(p.radius, 3.0));
        QVERIFY(near(p.x, 150.0));
        QVERIFY(near(p.y, 200.0));
        QVERIFY(near(p.vx, -3.0));
        QVERIFY(near(p.vy, 27.0));

        // Draws close to 1 check the open upper ends: the radius stays below 13, y below 400 and
        // the speed below 30. The sign draw of exactly 0.5 has to give a positive vx, which fixes
        // the side on which the middle falls.
        ParticleSystem top(scripted({0.999999, 0.0, 0.999999, 0.999999, 0.5, 0.0, 0.4999}));
        top.populate(600, 400);
        const Particle& q = top.particles().front();
        QVERIFY(q.radius < 13.0 && q.radius > 12.9999);
        QVERIFY(near(q.x, 0.0));
        QVERIFY(q.y < 400.0 && q.y > 399.99);
        QVERIFY(q.vx > 29.9999 && q.vx < 30.0);
        // Compared without its sign, because a speed of 0 with a negative sign is -0.0.
        QVERIFY(near(std::abs(q.vy), 0.0));

        QCOMPARE(QColor::fromRgb(ParticleSystem::colorRgb), QColor(QStringLiteral("#35354A")));
    }

    void seededSetStaysInRangeWithBothSigns() {
        ParticleSystem system(seeded(20240611));
        system.populate(800, 500);
        const auto& particles = system.particles();
        QCOMPARE(particles.size(), size_t(30));
        std::set<std::pair<bool, bool>> signCombinations;
        // Each starts at the opposite end of the range, so the first particle already replaces
        // both.
        double smallest = 13;
        double largest = 3;
        for (const Particle& p : particles) {
            QVERIFY(p.radius >= 3.0 && p.radius < 13.0);
            QVERIFY(p.x >= 0 && p.x < 800);
            QVERIFY(p.y >= 0 && p.y < 500);
            QVERIFY(std::abs(p.vx) < 30.0);
            QVERIFY(std::abs(p.vy) < 30.0);
            signCombinations.insert({p.vx < 0, p.vy < 0});
            smallest = std::min(smallest, p.radius);
            largest = std::max(largest, p.radius);
        }
        // Each axis draws its own sign: all four directions occur.
        QCOMPARE(signCombinations.size(), size_t(4));
        // The radii span from 3 to 13; a spread above 5 shows that they really vary and do not sit
        // at one value.
        QVERIFY(largest - smallest > 5);
        // Two sets from the same source are the same; from another source they differ.
        ParticleSystem again(seeded(20240611));
        again.populate(800, 500);
        // One particle stands for the set. Its x depends on all the draws made before it, so an
        // equal value means that the sequences ran alike.
        QVERIFY(near(again.particles()[7].x, particles[7].x));
        ParticleSystem other(seeded(7));
        other.populate(800, 500);
        QVERIFY(!near(other.particles()[7].x, particles[7].x));
    }

    // The area is 400 by 300. A particle at 395 with speed 20 reaches 405 after half a second and
    // comes in at 5; one at 3 with speed -10 reaches -2 and comes in at 298. The centre alone
    // decides: a radius of 5 does not make it wrap earlier.
    void wrapsAtEveryEdge_data() {
        QTest::addColumn<Particle>("start");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("y");
        QTest::newRow("off the right, in at the left") << particle(395, 100, 20, 0) << 0.5 << 5.0 << 100.0;
        QTest::newRow("off the left, in at the right") << particle(5, 100, -20, 0) << 0.5 << 395.0 << 100.0;
        QTest::newRow("off the bottom, in at the top") << particle(100, 295, 0, 20) << 0.5 << 100.0 << 5.0;
        QTest::newRow("off the top, in at the bottom") << particle(100, 3, 0, -10) << 0.5 << 100.0 << 298.0;
        QTest::newRow("off a corner") << particle(399, 299, 10, 10) << 0.3 << 2.0 << 2.0;
        // Reaching 400 exactly counts as outside and becomes 0, so a position is at least 0 and
        // less than the width.
        QTest::newRow("onto the right edge") << particle(390, 10, 20, 0) << 0.5 << 0.0 << 10.0;
        QTest::newRow("stays inside") << particle(200, 150, 20, -20) << 0.5 << 210.0 << 140.0;
    }

    void wrapsAtEveryEdge() {
        QFETCH(Particle, start);
        QFETCH(double, seconds);
        QFETCH(double, x);
        QFETCH(double, y);
        ParticleSystem system;
        system.setParticles({start});
        system.step(seconds, 400, 300);
        QVERIFY2(near(system.particles()[0].x, x, 1e-6),
                 qPrintable(QString::number(system.particles()[0].x)));
        QVERIFY2(near(system.particles()[0].y, y, 1e-6),
                 qPrintable(QString::number(system.particles()[0].y)));
    }

    void movesByVelocityTimesElapsedTime_data() {
        QTest::addColumn<double>("seconds");
        QTest::newRow("no time") << 0.0;
        QTest::newRow("one frame at 60 Hz") << 1.0 / 60;
        QTest::newRow("a slow frame") << 0.2;
        QTest::newRow("two seconds") << 2.0;
    }

    // The area is large enough that nothing wraps: the farthest way is 100 - 29 * 2 = 42.
    // ParticleSystem::step takes the time as given, even two whole seconds; cutting long frames is
    // the field's part, tested in frameMovesByElapsedTime.
    void movesByVelocityTimesElapsedTime() {
        QFETCH(double, seconds);
        ParticleSystem system;
        system.setParticles({particle(300, 250, 12.5, -7), particle(100, 100, -29, 3)});
        system.step(seconds, 1000, 1000);
        QVERIFY(near(system.particles()[0].x, 300 + 12.5 * seconds));
        QVERIFY(near(system.particles()[0].y, 250 - 7 * seconds));
        QVERIFY(near(system.particles()[1].x, 100 - 29 * seconds));
        QVERIFY(near(system.particles()[1].y, 100 + 3 * seconds));
    }

    void resizeWrapsAtTheNewEdges() {
        ParticleSystem system;
        system.setParticles({particle(350, 50, 0, 0), particle(50, 280, 0, 0), particle(100, 100, 10, 0)});
        // A step of no time moves nothing by speed, so a change can only come from the new edges:
        // 350 becomes 50 in a width of 300, and 280 becomes 80 in a height of 200. The third
        // particle has a speed and still stays at 100.
        system.step(0, 300, 200);
        QVERIFY(near(system.particles()[0].x, 50));
        QVERIFY(near(system.particles()[1].y, 80));
        QVERIFY(near(system.particles()[2].x, 100));
        // Growing moves nothing.
        system.step(0, 2000, 2000);
        QVERIFY(near(system.particles()[0].x, 50));
        QVERIFY(near(system.particles()[1].y, 80));
        QVERIFY(near(system.particles()[2].x, 100));
        // A shrink to several times smaller still lands inside.
        system.setParticles({particle(1050, 930, 0, 0)});
        // Taking the width off once would leave 950. The remainder is needed: 1050 gives 50 and
        // 930 gives 30 in an area of 100.
        system.step(0, 100, 100);
        QVERIFY(near(system.particles()[0].x, 50, 1e-9));
        QVERIFY(near(system.particles()[0].y, 30, 1e-9));
    }

    void clickPushesToExactly150_data() {
        QTest::addColumn<Particle>("start");
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("y");
        // The click is at (500, 500) in every row.
        QTest::newRow("inside") << particle(530, 540) << 590.0 << 620.0;
        QTest::newRow("inside, up and left") << particle(500, 400) << 500.0 << 350.0;
        QTest::newRow("just inside the boundary") << particle(500 + 149.5, 500) << 650.0 << 500.0;
        // Exactly 150 away is already far enough: such a particle and those beyond it stay where
        // they are.
        QTest::newRow("at the boundary") << particle(500, 650) << 500.0 << 650.0;
        QTest::newRow("outside") << particle(700, 700) << 700.0 << 700.0;
        // On the clicked point there is no direction away from it, so the velocity supplies one:
        // (-3, 4) has length 5, which gives (-0.6, 0.8) * 150 = (-90, 120). A particle at rest has
        // none either and goes to the right.
        QTest::newRow("on the point, moving") << particle(500, 500, -3, 4) << 410.0 << 620.0;
        QTest::newRow("on the point, at rest") << particle(500, 500) << 650.0 << 500.0;
    }

    void clickPushesToExactly150() {
        QFETCH(Particle, start);
        QFETCH(double, x);
        QFETCH(double, y);
        ParticleSystem system;
        // About 566 from the click, so it has to stay untouched whatever happens to the other one.
        const Particle bystander = particle(900, 100);
        system.setParticles({start, bystander});
        system.push(500, 500);
        const Particle& moved = system.particles()[0];
        QVERIFY2(near(moved.x, x, 1e-9) && near(moved.y, y, 1e-9),
                 qPrintable(QStringLiteral("%1, %2").arg(moved.x).arg(moved.y)));
        // Holds for every row: a particle nearer than 150 ends at 150, and one farther out keeps
        // its own distance.
        QVERIFY(near(std::hypot(moved.x - 500, moved.y - 500),
                     std::max(150.0, std::hypot(start.x - 500, start.y - 500))));
        // A push changes the place and not the motion, so the velocity is the same afterwards.
        QCOMPARE(moved.vx, start.vx);
        QCOMPARE(moved.vy, start.vy);
        QCOMPARE(system.particles()[1].x, bystander.x);
        QCOMPARE(system.particles()[1].y, bystander.y);
    }

    void linesJoinOnlyCloseParticles_data() {
        QTest::addColumn<double>("distance");
        QTest::addColumn<bool>("joined");
        QTest::newRow("touching") << 0.5 << true;
        QTest::newRow("50") << 50.0 << true;
        QTest::newRow("just under 110") << 109.99 << true;
        QTest::newRow("110") << 110.0 << false;
        QTest::newRow("200") << 200.0 << false;
    }

    void linesJoinOnlyCloseParticles() {
        QFETCH(double, distance);
        QFETCH(bool, joined);
        ParticleSystem system;
        // Along a diagonal, with a third particle far from both.
        const double step = distance / std::sqrt(2.0);
        // The distance is split evenly over both axes, so a check that looked at x or y alone
        // would join pairs it should not: at a distance of 110 each axis differs by only about 78.
        system.setParticles({particle(100, 100), particle(100 + step, 100 + step), particle(900, 900)});
        const auto lines = system.lines();
        QCOMPARE(lines.size(), size_t(joined ? 1 : 0));
        if (joined) {
            // A pair appears once, with the lower index in `from`.
            QCOMPARE(lines[0].from, 0);
            QCOMPARE(lines[0].to, 1);
            QVERIFY(near(lines[0].length, distance, 1e-9));
            QVERIFY(lines[0].width > 0);
        }
    }

    void longerLinesAreThinner() {
        ParticleSystem system;
        std::vector<Particle> row;
        // Pairs (0,1), (2,3), ... at 10, 30, 50, 70, 90, 105 pixels, each pair far from the others.
        const std::vector<double> lengths{10, 30, 50, 70, 90, 105};
        for (size_t i = 0; i < lengths.size(); ++i) {
            // Rows 200 apart are beyond the limit of 110, so no line joins one pair to another and
            // there are exactly as many lines as lengths.
            const double y = 200.0 * static_cast<double>(i);
            row.push_back(particle(0, y));
            row.push_back(particle(lengths[i], y));
        }
        system.setParticles(row);
        const auto lines = system.lines();
        QCOMPARE(lines.size(), lengths.size());
        for (size_t i = 1; i < lines.size(); ++i) {
            // Relies on lines() going through the particles in index order, so that line i belongs
            // to pair i. The width has to shrink strictly from one line to the next and still be
            // above zero at 105.
            QVERIFY(near(lines[i].length, lengths[i]));
            QVERIFY2(lines[i].width < lines[i - 1].width, qPrintable(QString::number(lines[i].length)));
            QVERIFY(lines[i].width > 0);
        }
    }

    void fieldStartsWhenShownWithASize() {
        Scene scene;
        QVERIFY(scene.load(R"(
import QtQuick
import Tessaly
BackgroundWrapper { width: 0; height: 0 }
)",
                           QSize(300, 200)));
        QCOMPARE(scene.field->color(), QColor(QStringLiteral("#35354A")));
        // Without a size there is nothing to place particles in: the field must neither run nor
        // have made its set. The short wait gives an unwanted frame the chance to show up.
        QVERIFY(!scene.field->isRunning());
        QVERIFY(!scene.field->system().isPopulated());
        QTest::qWait(100);
        QCOMPARE(scene.field->frameCount(), quint64(0));

        scene.root->setSize(QSizeF(300, 200));
        // Checked without returning to the event loop, so setSize itself has to start the field
        // and fill it for the new size.
        QVERIFY(scene.field->isRunning());
        QCOMPARE(scene.field->system().particles().size(), size_t(30));
        for (const Particle& p : scene.field->system().particles()) {
            QVERIFY(p.x >= 0 && p.x < 300 && p.y >= 0 && p.y < 200);
        }
        QVERIFY(scene.waitFrames(3));
    }

    void framesOnlyWhileVisible() {
        Scene scene;
        QVERIFY(scene.load(plainScene, QSize(600, 400)));
        QVERIFY(scene.field->isRunning());
        QVERIFY(scene.waitFrames(5));
        QVERIFY(scene.field->paintCount() >= 5);

        scene.root->setVisible(false);
        QVERIFY(!scene.field->isRunning());
        // Lets a frame already under way finish before the counters are read; otherwise it would
        // be taken for one drawn while hidden.
        QTest::qWait(100);
        const quint64 frames = scene.field->frameCount();
        const quint64 paints = scene.field->paintCount();
        const int swapped = scene.swapped;
        QTest::qWait(400);
        QCOMPARE(scene.field->frameCount(), frames);
        QCOMPARE(scene.field->paintCount(), paints);
        // Nothing else in the window moves, so the window stops drawing altogether.
        QCOMPARE(scene.swapped, swapped);

        scene.root->setVisible(true);
        QVERIFY(scene.field->isRunning());
        QVERIFY(scene.waitFrames(5));

        // The item itself stays visible here, so the field also has to follow the state of its
        // window.
        scene.window.hide();
        QVERIFY(!scene.field->isRunning());
        QTest::qWait(100);
        const quint64 hiddenFrames = scene.field->frameCount();
        QTest::qWait(300);
        QCOMPARE(scene.field->frameCount(), hiddenFrames);
    }

    // These tests draw with the software renderer, where every frame is painted on the CPU: the
    // particles move at most once per softwareFrameIntervalMs there, not with every frame drawn.
    void softwareFramesArePaced() {
        Scene scene;
        QVERIFY(scene.load(plainScene, QSize(600, 400)));
        // The limit applies to the software renderer, so the test first makes sure that this is
        // the one in use.
        QCOMPARE(scene.window.rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
        QVERIFY(scene.waitFrames(3));
        QElapsedTimer clock;
        clock.start();
        const quint64 before = scene.field->frameCount();
        QTest::qWait(600);
        const quint64 moved = scene.field->frameCount() - before;
        const qint64 elapsedMs = clock.elapsed();
        QVERIFY2(moved >= 1, "the particles stopped moving");
        // The 2 allows for an interval begun before the measurement and one ending after it. The
        // lower limit is a single frame, since a busy machine may draw far fewer than the interval
        // allows.
        QVERIFY2(moved <= quint64(elapsedMs / ParticleField::softwareFrameIntervalMs + 2),
                 qPrintable(QStringLiteral("%1 frames in %2 ms").arg(moved).arg(elapsedMs)));
    }

    void frameMovesByElapsedTime_data() {
        QTest::addColumn<double>("elapsed");
        QTest::addColumn<double>("moved");
        QTest::newRow("a tenth of a second") << 0.1 << 0.1;
        // Both long rows expect the same way: beyond maxFrameSeconds the elapsed time no longer
        // matters, so a stall of 30 seconds does not throw the particles across the area.
        QTest::newRow("half a second is cut to the longest frame") << 0.5 << ParticleField::maxFrameSeconds;
        QTest::newRow("a long stall") << 30.0 << ParticleField::maxFrameSeconds;
    }

    void frameMovesByElapsedTime() {
        QFETCH(double, elapsed);
        QFETCH(double, moved);
        Scene scene;
        QVERIFY(scene.load(plainScene, QSize(600, 400),
                           {particle(300, 200, 20, -10), particle(100, 300, -5, 8)}));
        QVERIFY(scene.waitFrames(2));
        // The clock has not moved: no frame moved anything.
        QVERIFY(near(scene.at(0).x, 300) && near(scene.at(0).y, 200));

        // Just one frame sees the clock jump; the others measure no elapsed time and move nothing.
        // Waiting for three is therefore harmless. With 0.1 seconds the first particle goes from
        // (300, 200) to (302, 199).
        scene.advance(elapsed);
        QVERIFY(scene.waitFrames(3));
        QVERIFY2(near(scene.at(0).x, 300 + 20 * moved, 1e-6), qPrintable(QString::number(scene.at(0).x)));
        QVERIFY(near(scene.at(0).y, 200 - 10 * moved, 1e-6));
        QVERIFY(near(scene.at(1).x, 100 - 5 * moved, 1e-6));
        QVERIFY(near(scene.at(1).y, 300 + 8 * moved, 1e-6));
    }

    void timeWhileHiddenDoesNotMoveParticles() {
        Scene scene;
        QVERIFY(scene.load(plainScene, QSize(600, 400), {particle(300, 200, 20, -10)}));
        QVERIFY(scene.waitFrames(2));
        scene.root->setVisible(false);
        // The clock moves while the field is hidden. Were that time counted on return, the first
        // particle would leave (300, 200) in the next frame, even with the frame length cut.
        scene.advance(5.0);
        scene.root->setVisible(true);
        QVERIFY(scene.waitFrames(3));
        QVERIFY(near(scene.at(0).x, 300) && near(scene.at(0).y, 200));
    }

    // A minimised window shows nothing, and a hidden one is not exposed: the field asks for no
    // frame then, and goes on from where it stood once the window is back, as if no time had
    // passed meanwhile.
    void stopsWhileTheWindowIsUnseenAndGoesOnWithoutAJump_data() {
        QTest::addColumn<bool>("minimise");
        QTest::newRow("minimised") << true;
        QTest::newRow("hidden") << false;
    }
    void stopsWhileTheWindowIsUnseenAndGoesOnWithoutAJump() {
        QFETCH(bool, minimise);
        Scene scene;
        QVERIFY(scene.load(plainScene, QSize(600, 400), {particle(300, 200, 20, -10)}));
        QVERIFY(scene.waitFrames(2));
        scene.advance(0.1);
        QVERIFY(scene.waitFrames(2));
        // 0.1 seconds at (20, -10) moves the particle by (2, -1). This is the place it must still
        // have after the pause.
        QVERIFY(near(scene.at(0).x, 302, 1e-6) && near(scene.at(0).y, 199, 1e-6));

        if (minimise) {
            scene.window.showMinimized();
        } else {
            scene.window.hide();
        }
        // Polled, because the window system reports a minimised or hidden window through events
        // that arrive later.
        QTRY_VERIFY(!scene.field->isRunning());
        QTest::qWait(100);
        const quint64 frames = scene.field->frameCount();
        const int swapped = scene.swapped;
        scene.advance(5.0);
        QTest::qWait(400);
        QCOMPARE(scene.field->frameCount(), frames);
        QCOMPARE(scene.swapped, swapped);

        scene.window.showNormal();
        QTRY_VERIFY(scene.field->isRunning());
        QVERIFY(scene.waitFrames(3));
        QVERIFY2(near(scene.at(0).x, 302, 1e-6) && near(scene.at(0).y, 199, 1e-6),
                 qPrintable(QStringLiteral("%1, %2").arg(scene.at(0).x).arg(scene.at(0).y)));
        // Shows that the motion resumes at its normal rate: another tenth of a second leads to
        // (304, 198), with nothing added for the 5 seconds in between.
        scene.advance(0.1);
        QVERIFY(scene.waitFrames(3));
        QVERIFY(near(scene.at(0).x, 304, 1e-6) && near(scene.at(0).y, 198, 1e-6));
    }

    // Under the software renderer a frame repaints only where shapes were and are. What it
    // leaves in the window after many such frames (shapes moving, lines coming and going, a
    // particle wrapping over an edge, a click) has to be what a window drawing the same
    // particles for the first time, all of it at once, shows.
    void repaintingWhatMovedDrawsWhatAFullRepaintDraws() {
        Scene scene;
        // A colour that occurs nowhere in the scene, so a spot left unpainted would stand out in
        // the comparison.
        scene.window.setColor(Qt::magenta);
        QVERIFY(scene.load(plainScene, QSize(600, 400),
                           {particle(100, 100, 200, 0, 10), particle(300, 100, 0, 0, 6),
                            particle(590, 300, 80, 20, 8), particle(300, 330, -30, 0, 12),
                            particle(380, 330, 0, -40, 4)}));
        QVERIFY(scene.waitFrames(2));
        // Created after the first frames, so their painting of the whole window is not in the
        // list.
        FlushLog flushes;
        for (int frame = 0; frame < 20; ++frame) {
            // Every frame gets the same tenth of a second, so the first particle moves 20 pixels a
            // time, from 100 to 500. It is within 110 of the second, and so joined to it, from
            // about x = 190 to 410.
            scene.advance(0.1);
            QVERIFY(scene.waitFrames(1));
            if (frame == 10) {
                // At this point the fourth particle is near (267, 330) and the fifth near (380,
                // 286), both within 150 of the click, so they jump. The other three are more than
                // 200 away and keep their course.
                QTest::mouseClick(&scene.window, Qt::LeftButton, {}, QPoint(330, 300));
            }
        }
        // The first particle passed the second, with a line while they were near, and the
        // third wrapped to the left edge.
        QVERIFY(scene.at(0).x > 400);
        // Eight pixels a frame from 590 make 750 after twenty frames, which wraps to 150.
        QVERIFY(scene.at(2).x < 200);
        QVERIFY(scene.waitFrames(2)); // the clock stands: nothing moves any more
        // What the frames left in the window, read back without drawing anything.
        const QImage shown = scene.window.screen()->grabWindow(scene.window.winId()).toImage();
        QCOMPARE(shown.size(), QSize(600, 400) * scene.window.devicePixelRatio());

        Scene fresh;
        fresh.window.setColor(Qt::magenta);
        // Takes over the final positions. The new scene's clock stands still, so its particles
        // remain there while it draws.
        QVERIFY(fresh.load(plainScene, QSize(600, 400), scene.field->system().particles()));
        QVERIFY(fresh.waitFrames(2));
        const QImage full = fresh.window.screen()->grabWindow(fresh.window.winId()).toImage();
        QCOMPARE(full.size(), shown.size());
        // With this variable set, both pictures are saved to that folder, to look at when the
        // comparison fails.
        if (const QString dir = qEnvironmentVariable("TESSALY_TEST_GRAB_DIR"); !dir.isEmpty()) {
            shown.save(dir + QStringLiteral("/background_partial.png"));
            full.save(dir + QStringLiteral("/background_full.png"));
        }
        // One step in a channel is allowed; a trail or a missing piece of a shape would differ by
        // far more.
        QVERIFY2(largestDifference(shown, full) <= 1,
                 qPrintable(QStringLiteral("differs by %1").arg(largestDifference(shown, full))));

        // And the frames did repaint less than the whole window.
        QVERIFY(flushes.frames.size() >= 10);
        int partial = 0;
        for (const QRect& bounds : flushes.frames) {
            // Counts the frames whose flushed bounds cover less than half of the window, that is
            // fewer than 120,000 pixels. Without this check, repainting everything each time would
            // pass the comparison as well.
            partial += bounds.width() * bounds.height() < 600 * 400 / 2 ? 1 : 0;
        }
        QVERIFY2(partial >= 10,
                 qPrintable(QStringLiteral("%1 of %2 frames").arg(partial).arg(flushes.frames.size())));
    }

    // One slow particle alone: each frame flushes a patch around it, not the window.
    void aFrameFlushesOnlyAroundWhatMoved() {
        Scene scene;
        QVERIFY(scene.load(plainScene, QSize(600, 400), {particle(200, 150, 10, 5, 10)}));
        QVERIFY(scene.waitFrames(2));
        FlushLog flushes;
        for (int frame = 0; frame < 5; ++frame) {
            scene.advance(0.1);
            QVERIFY(scene.waitFrames(1));
        }
        QVERIFY(scene.waitFrames(1));
        QVERIFY(flushes.frames.size() >= 5);
        // In five steps the centre goes from (200, 150) to (205, 152.5). With a radius of 10 the
        // disc covers x from 190 to 215 and y from 140 to 162.5, which leaves at least 5 pixels
        // around it.
        const QRect around(185, 135, 40, 35); // the particle's path, rim and rounding included
        int painted = 0;
        for (const QRect& bounds : flushes.frames) {
            // Frames that flushed nothing are allowed but not counted as painted; each of the five
            // moves has to have painted something.
            painted += bounds.isEmpty() ? 0 : 1;
            QVERIFY2(around.contains(bounds) || bounds.isEmpty(),
                     qPrintable(QStringLiteral("flushed %1,%2 %3x%4")
                                    .arg(bounds.x())
                                    .arg(bounds.y())
                                    .arg(bounds.width())
                                    .arg(bounds.height())));
        }
        QVERIFY2(painted >= 5, qPrintable(QStringLiteral("%1 frames painted").arg(painted)));
    }

    void resizeKeepsTheParticles() {
        Scene scene;
        QVERIFY(scene.load(plainScene, QSize(600, 400)));
        QVERIFY(scene.waitFrames(2));
        // A copy, since `after` below refers to the field's live particles. The clock stands still
        // throughout, so only the change of size could move them.
        const std::vector<Particle> before = scene.field->system().particles();
        QCOMPARE(before.size(), size_t(30));

        scene.root->setSize(QSizeF(900, 700));
        QVERIFY(scene.waitFrames(2));
        const std::vector<Particle>& after = scene.field->system().particles();
        QCOMPARE(after.size(), before.size());
        for (size_t i = 0; i < before.size(); ++i) {
            QVERIFY(near(after[i].x, before[i].x) && near(after[i].y, before[i].y));
            QCOMPARE(after[i].vx, before[i].vx);
            QCOMPARE(after[i].radius, before[i].radius);
        }

        ParticleFieldSeam::system(*scene.field).setParticles({particle(550, 350, 0, 0)});
        scene.root->setSize(QSizeF(500, 300));
        QVERIFY(scene.waitFrames(2));
        // Shrinking wraps as in ParticleSystem: 550 - 500 and 350 - 300 both give 50.
        QVERIFY(near(scene.at(0).x, 50) && near(scene.at(0).y, 50));
    }

    void clickOnTheBackgroundPushesButNotOnTheContent() {
        Scene scene;
        QVERIFY(scene.load(R"(
import QtQuick
import Tessaly
BackgroundWrapper {
    width: 600
    height: 400
    Rectangle {
        objectName: "button"
        property int clicks: 0
        anchors.centerIn: parent
        width: 120
        height: 40
        MouseArea { anchors.fill: parent; onClicked: parent.clicks++ }
    }
}
)",
                           QSize(600, 400), {particle(100, 100), particle(300, 200)}));
        QVERIFY(scene.waitFrames(2));
        QQuickItem* button = scene.root->findChild<QQuickItem*>(QStringLiteral("button"));
        QVERIFY(button);

        // The click lies 10 to the left of the first particle, which is pushed right to 90 + 150 =
        // 240. The second is about 233 away.
        QTest::mouseClick(&scene.window, Qt::LeftButton, {}, QPoint(90, 100));
        QVERIFY(scene.waitFrames(1));
        QVERIFY2(near(scene.at(0).x, 240) && near(scene.at(0).y, 100),
                 qPrintable(QString::number(scene.at(0).x)));
        // The particle under the content was further than 150 from the click.
        QVERIFY(near(scene.at(1).x, 300) && near(scene.at(1).y, 200));

        // A click on the content is the content's alone, though both particles lie within 150.
        QTest::mouseClick(&scene.window, Qt::LeftButton, {}, QPoint(300, 190));
        // The button spans x from 240 to 360 and y from 180 to 220, so it receives the click at
        // (300, 190). Waiting for its counter proves that the click arrived before the unmoved
        // particles are checked.
        QTRY_COMPARE(button->property("clicks").toInt(), 1);
        QVERIFY(scene.waitFrames(1));
        QVERIFY(near(scene.at(0).x, 240) && near(scene.at(0).y, 100));
        QVERIFY(near(scene.at(1).x, 300) && near(scene.at(1).y, 200));

        // Only the primary button pushes.
        QTest::mouseClick(&scene.window, Qt::RightButton, {}, QPoint(250, 100));
        QVERIFY(scene.waitFrames(1));
        // The right click was 10 from the particle; as a push it would have sent it to x = 100.
        QVERIFY(near(scene.at(0).x, 240) && near(scene.at(0).y, 100));
    }

    void gradientColourFollowsTheDiagonal_data() {
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<QPointF>("at");
        QTest::addColumn<QString>("expected");
        // Along the diagonal from #1E1E2F to #2B2B45; the two other corners lie at w²/(w²+h²)
        // (top right) and h²/(w²+h²) (bottom left) of the way.
        QTest::newRow("top left") << QSizeF(300, 100) << QPointF(0, 0) << QStringLiteral("#1e1e2f");
        QTest::newRow("bottom right") << QSizeF(300, 100) << QPointF(300, 100) << QStringLiteral("#2b2b45");
        // 300² / (300² + 100²) = 0.9 of the way. Red goes from 30 to 43, so 30 + 0.9 * 13 = 41.7,
        // rounded to 42 or 2a; blue is 47 + 0.9 * 22 = 66.8, rounded to 67 or 43.
        QTest::newRow("wide: top right at 0.9")
            << QSizeF(300, 100) << QPointF(300, 0) << QStringLiteral("#2a2a43");
        QTest::newRow("wide: bottom left at 0.1")
            << QSizeF(300, 100) << QPointF(0, 100) << QStringLiteral("#1f1f31");
        QTest::newRow("tall: top right at 0.1")
            << QSizeF(100, 300) << QPointF(100, 0) << QStringLiteral("#1f1f31");
        QTest::newRow("tall: bottom left at 0.9")
            << QSizeF(100, 300) << QPointF(0, 300) << QStringLiteral("#2a2a43");
        QTest::newRow("square: top right halfway")
            << QSizeF(400, 400) << QPointF(400, 0) << QStringLiteral("#25253a");
        // (290 * 300 + 30 * 100) / 100,000 is again 0.9: points on a line across the diagonal
        // share one colour.
        QTest::newRow("along a colour line, same colour")
            << QSizeF(300, 100) << QPointF(290, 30) << QStringLiteral("#2a2a43");
        QTest::newRow("past the end stays at the end")
            << QSizeF(300, 100) << QPointF(600, 200) << QStringLiteral("#2b2b45");
        QTest::newRow("before the start stays at the start")
            << QSizeF(300, 100) << QPointF(-30, -10) << QStringLiteral("#1e1e2f");
        // Width and height of zero would make the share 0 / 0; the start colour is expected
        // instead.
        QTest::newRow("empty area") << QSizeF(0, 0) << QPointF(0, 0) << QStringLiteral("#1e1e2f");
    }
    void gradientColourFollowsTheDiagonal() {
        QFETCH(QSizeF, size);
        QFETCH(QPointF, at);
        QFETCH(QString, expected);
        QCOMPARE(backgroundGradientColor(at.x(), at.y(), size.width(), size.height()).name(), expected);
    }

    void drawsTheGradientIntoTheCorners_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("topRight");
        QTest::addColumn<QString>("bottomLeft");
        QTest::newRow("wide") << QSize(300, 100) << QStringLiteral("#2a2a43") << QStringLiteral("#1f1f31");
        QTest::newRow("tall") << QSize(100, 300) << QStringLiteral("#1f1f31") << QStringLiteral("#2a2a43");
    }
    void drawsTheGradientIntoTheCorners() {
        QFETCH(QSize, size);
        QFETCH(QString, topRight);
        QFETCH(QString, bottomLeft);
        Scene scene;
        // One small particle in the middle, away from the corners.
        QVERIFY(scene.load(
            QStringLiteral("import QtQuick\nimport Tessaly\nBackgroundWrapper { width: %1; height: %2 }\n")
                .arg(size.width())
                .arg(size.height())
                .toUtf8(),
            size, {particle(size.width() / 2.0, size.height() / 2.0, 0, 0, 2)}));
        QVERIFY(scene.waitFrames(2));
        // Scaled back to the logical size, so that the pixel positions below also hold on a screen
        // with a higher pixel ratio.
        const QImage image = scene.window.grabWindow().scaled(size);
        const int right = size.width() - 1;
        const int bottom = size.height() - 1;
        const struct {
            QPoint pixel;
            QColor expected;
        } corners[] = {{{0, 0}, QColor(QStringLiteral("#1e1e2f"))},
                       {{right, 0}, QColor(topRight)},
                       {{0, bottom}, QColor(bottomLeft)},
                       {{right, bottom}, QColor(QStringLiteral("#2b2b45"))}};
        for (const auto& corner : corners) {
            const QRgb pixel = image.pixel(corner.pixel);
            QVERIFY2(
                sameColor(pixel, corner.expected, 2),
                qPrintable(QColor(pixel).name() + QStringLiteral(" instead of ") + corner.expected.name()));
        }
    }

    void drawsDiagonalGradientParticlesAndLines() {
        Scene scene;
        // Two particles 80 pixels apart, joined by a line along pixel row 200, away from the sampled
        // corners.
        QVERIFY(scene.load(R"(
import QtQuick
import Tessaly
BackgroundWrapper { width: 400; height: 400 }
)",
                           QSize(400, 400), {particle(150, 200.5, 0, 0, 10), particle(230, 200.5, 0, 0, 6)}));
        QVERIFY(scene.waitFrames(3));
        const QImage image = scene.window.grabWindow();
        QCOMPARE(image.size(), QSize(400, 400) * scene.window.devicePixelRatio());
        if (const QString dir = qEnvironmentVariable("TESSALY_TEST_GRAB_DIR"); !dir.isEmpty()) {
            image.save(dir + QStringLiteral("/background_wrapper.png"));
        }
        const QColor start(QStringLiteral("#1E1E2F"));
        const QColor end(QStringLiteral("#2B2B45"));
        // The mean of both ends, which is the gradient's colour halfway along.
        const QColor middle =
            QColor::fromRgbF((start.redF() + end.redF()) / 2, (start.greenF() + end.greenF()) / 2,
                             (start.blueF() + end.blueF()) / 2);
        QVERIFY(sameColor(image.pixel(1, 1), start, 2));
        QVERIFY(sameColor(image.pixel(398, 398), end, 2));
        // On a square area the other two corners lie halfway along the diagonal.
        QVERIFY2(sameColor(image.pixel(398, 1), middle, 2), qPrintable(QColor(image.pixel(398, 1)).name()));
        QVERIFY(sameColor(image.pixel(1, 398), middle, 2));

        const QColor particleColor(QStringLiteral("#35354A"));
        QVERIFY(sameColor(image.pixel(150, 200), particleColor, 1));
        // 7 pixels right of the centre is still inside the radius of 10; the next point is 3 below
        // the centre of the smaller particle.
        QVERIFY(sameColor(image.pixel(157, 200), particleColor, 1));
        QVERIFY(sameColor(image.pixel(230, 203), particleColor, 1));
        // The line between them: darker gradient on both sides, line colour on it.
        const QRgb onLine = image.pixel(190, 200);
        const QRgb offLine = image.pixel(190, 190);
        // Halfway between the particles the gradient's blue is about 58 while the particle
        // colour's is 74; a difference above 4 is enough to tell that a line is there.
        QVERIFY2(qBlue(onLine) > qBlue(offLine) + 4,
                 qPrintable(QColor(onLine).name() + QColor(offLine).name()));
        // Twenty pixels above the centre is outside the radius of 10, so the disc must not reach
        // this point.
        QVERIFY(!sameColor(image.pixel(150, 180), particleColor, 3));
    }

    // The software renderer paints the gradient as bands of one colour; every pixel has to
    // stay within one colour step of the exact gradient, with no gaps between the bands.
    void softwareGradientStaysWithinAStepOfTheExactColour_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("wide") << QSize(320, 120);
        QTest::newRow("tall") << QSize(90, 260);
        QTest::newRow("window") << QSize(800, 600);
    }
    void softwareGradientStaysWithinAStepOfTheExactColour() {
        QFETCH(QSize, size);
        Scene scene;
        scene.window.setColor(Qt::magenta);
        // One tiny particle in the top-left corner, left out of the comparison.
        QVERIFY(scene.load(
            QStringLiteral(
                "import QtQuick\nimport Tessaly\nItem { ParticleField { width: %1; height: %2 } }\n")
                .arg(size.width())
                .arg(size.height())
                .toUtf8(),
            size, {particle(2, 2, 0, 0, 1)}));
        QVERIFY(scene.waitFrames(2));
        const QImage image = scene.window.grabWindow().scaled(size);
        int compared = 0;
        for (int y = 0; y < size.height(); y += 3) {
            // Every third pixel in both directions, shifted by one on odd rows so that
            // neighbouring rows do not sample the same columns.
            for (int x = (y % 2) ? 1 : 0; x < size.width(); x += 3) {
                // Leaves out the corner that the particle covers.
                if (x < 8 && y < 8) {
                    continue;
                }
                // A pixel's colour belongs to its centre, hence the added halves.
                const QColor exact = backgroundGradientColor(x + 0.5, y + 0.5, size.width(), size.height());
                const QRgb pixel = image.pixel(x, y);
                QVERIFY2(sameColor(pixel, exact, 1), qPrintable(QStringLiteral("%1 instead of %2 at %3,%4")
                                                                    .arg(QColor(pixel).name(), exact.name())
                                                                    .arg(x)
                                                                    .arg(y)));
                ++compared;
            }
        }
        // Makes sure that the loops did compare something: the smallest size, 90 by 260, gives
        // about 2,600 points.
        QVERIFY(compared > 1000);
    }

    // The field tells the renderer that it paints every pixel of its area, so the window's own
    // colour is not filled under it first. Both halves of that have to hold: nothing of the
    // window's colour inside the area, and nothing of the field outside it — not even a
    // particle sitting on the edge, without the clipping the wrapper adds.
    void paintsExactlyItsAreaOverTheWindowColour() {
        Scene scene;
        scene.window.setColor(Qt::magenta);
        QVERIFY(scene.load(R"(
import QtQuick
import Tessaly
Item {
    width: 300; height: 180
    ParticleField { x: 50; y: 40; width: 200; height: 100 }
}
)",
                           QSize(300, 180), {particle(0, 50, 0, 0, 10), particle(200, 100, 0, 0, 10)}));
        QVERIFY(scene.waitFrames(2));
        const QImage image = scene.window.grabWindow().scaled(QSize(300, 180));
        const QColor magenta(Qt::magenta);
        // The field covers x from 50 to 249 and y from 40 to 139. These are its four corner
        // pixels, its middle and a point on the left particle.
        const QPoint inside[] = {{50, 40}, {249, 40}, {50, 139}, {249, 139}, {150, 90}, {52, 90}};
        for (const QPoint& point : inside) {
            QVERIFY2(!sameColor(image.pixel(point), magenta, 40),
                     qPrintable(QStringLiteral("window colour at %1,%2").arg(point.x()).arg(point.y())));
        }
        // Just outside each edge, and where the two particles reach past the left and the
        // bottom-right corner.
        const QPoint outside[] = {{49, 90}, {250, 90}, {150, 39}, {150, 140}, {44, 90}, {254, 144}};
        for (const QPoint& point : outside) {
            QVERIFY2(sameColor(image.pixel(point), magenta, 2),
                     qPrintable(QStringLiteral("%1 at %2,%3")
                                    .arg(QColor(image.pixel(point)).name())
                                    .arg(point.x())
                                    .arg(point.y())));
        }
    }
};

// Provides main(), which creates the application object that the windows need and runs the slots.
QTEST_MAIN(TestBackgroundWrapper)
#include "tst_background_wrapper.moc"
