// Every answer captured from a real device (tests/data, each folder's README
// names where it was published) through the decoders and device steps that a
// scan runs it through, with what the device list then shows. A control_*
// capture differs from its original in one place only: its row shows that
// this difference is what changes the outcome.
#include "discovery/mdns.hpp"
#include "discovery/ssdp.hpp"
#include "discovery/wsd.hpp"
#include "discovery/wsd_soap.hpp"

#include "support/local_net.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>

namespace qm {
namespace {

namespace ip = boost::asio::ip;

std::string testData(const std::string& file) {
    std::ifstream in(std::string(QM_TEST_DATA) + "/" + file, std::ios::binary);
    EXPECT_TRUE(in) << "missing test data " << file;
    return {std::istreambuf_iterator<char>(in), {}};
}

std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The datagrams of a capture: a .mdnsx.bin file holds several, each after its
// length in two bytes (big-endian), any other file one.
std::vector<std::string> datagramsOf(const std::string& file, const std::string& bytes) {
    if (!file.ends_with(".mdnsx.bin")) return {bytes};
    std::vector<std::string> out;
    for (std::size_t at = 0; at + 2 <= bytes.size();) {
        const std::size_t n = std::to_integer<std::size_t>(std::byte(bytes[at])) << 8 |
                              std::to_integer<std::size_t>(std::byte(bytes[at + 1]));
        out.push_back(bytes.substr(at + 2, n));
        at += 2 + n;
    }
    return out;
}

// Which reader a scan hands a capture to.
enum class Reader { upnpDescription, ssdpAnswer, probeMatch, deviceInformation, mdnsAnswers };

struct Input {
    Reader reader;
    std::string file; // under tests/data
};

// What the device list shows of the one device that the captures make.
struct Shown {
    std::string ip{}, name{}, maker{}, model{}, modelId{};
    std::vector<std::string> kinds{};
    std::string webPage{}; // the first link
    std::string fetched{}; // the description that the scan then fetches
    bool operator==(const Shown&) const = default;
};

void PrintTo(const Shown& s, std::ostream* os) {
    *os << "ip=" << s.ip << " name=[" << s.name << "] maker=[" << s.maker << "] model=[" << s.model << "] modelId=["
        << s.modelId << "] kinds=[";
    for (const auto& k : s.kinds) *os << k << ",";
    *os << "] webPage=[" << s.webPage << "] fetched=[" << s.fetched << "]";
}

Shown shownOf(const Device& d, std::string fetched) {
    return {d.IP, d.Name, d.Maker, d.Model, d.ModelId, d.Kinds, d.Links.empty() ? "" : d.Links.front().URL,
            std::move(fetched)};
}

// The captures in the order a scan meets them, all sent from `from`, on a
// computer whose network is 192.168.1.0/24.
struct Scan {
    ip::address_v4 from;
    Store store;
    std::string fetched;

    void read(const Input& in) {
        const std::string bytes = testData(in.file);
        const std::vector<localNet> nets{test::net("eth0", "192.168.1.2", 24)};
        switch (in.reader) {
        case Reader::upnpDescription:
            if (auto desc = decodeUpnpDesc(bytes)) {
                const auto location = "http://" + from.to_string() + "/description.xml";
                store.Update(from, [&](Device& d) { upnpDescribeStep(d, *desc, location); });
            }
            break;
        case Reader::ssdpAnswer:
            if (auto a = parseSsdpAnswer(bytes); a && recordSsdpAnswer(store, from, *a)) {
                for (const auto& job : upnpFetchJobs(chooseLocations({{a->Location, from}}))) fetched = job.location;
            }
            break;
        case Reader::probeMatch:
            wsdAbsorb(store, bytes, from, {}, nets);
            break;
        case Reader::deviceInformation:
            if (auto info = decodeOnvifDeviceInfo(bytes))
                store.Update(from, [&](Device& d) { onvifDeviceInfoStep(d, *info); });
            break;
        case Reader::mdnsAnswers: {
            auto cache = newMdnsCache();
            for (const auto& datagram : datagramsOf(in.file, bytes)) cache->absorb(bytesOf(datagram), from);
            cache->publish(store);
            break;
        }
        }
    }
};

struct Row {
    std::vector<Input> inputs;
    const char* from;
    Shown want;
    // What the sender answered the SSDP searches with before the captures.
    std::vector<std::string> searchTargets{};
};

Input upnp(const char* file) { return {Reader::upnpDescription, std::string("upnp/") + file}; }
Input ssdp(const char* file) { return {Reader::ssdpAnswer, std::string("ssdp/") + file}; }
Input probeMatch(const char* file) { return {Reader::probeMatch, std::string("wsd/") + file}; }
Input deviceInformation(const char* file) { return {Reader::deviceInformation, std::string("wsd/") + file}; }
Input mdns(const char* file) { return {Reader::mdnsAnswers, std::string("mdns/") + file}; }

TEST(Captures, WhatRealDevicesAnswersShow) {
    const std::vector<std::string> media{"Media"}, network{"Network"}, camera{"Camera"}, dante{"Dante"};
    const Row rows[] = {
        // UPnP descriptions.
        {{upnp("atb_miviewtv.xml")}, "10.213.63.98",
         Shown{.ip = "10.213.63.98", .name = "MiViewTV STB 10.213.63.98", .maker = "adb",
               .model = "TLF5810TWX-77.1 2011.11.29.11.16.18", .kinds = media}},
        // The root device type gives no kind, the embedded media servers do.
        {{upnp("ceton_infinitv.xml")}, "192.168.1.7",
         Shown{.ip = "192.168.1.7", .name = "Ceton InfiniTV PCIe (00-80-21-f7)", .maker = "Ceton Corporation",
               .model = "Ceton InfiniTV MOCUR (00-00-22-00-00-80-21-f7) 0.0.0.3", .kinds = media,
               .webPage = "http://192.168.1.7/Services/1/Status.html"}},
        {{upnp("doubletwist.xml")}, "192.168.1.5",
         Shown{.ip = "192.168.1.5", .name = "fumanschuh007 (doubleTwist)", .maker = "Microsoft Corporation",
               .model = "doubleTwist 3.0", .kinds = media}},
        // A root device type without its name: the embedded renderer gives the kind.
        {{upnp("escient.xml")}, "192.168.1.5",
         Shown{.ip = "192.168.1.5", .name = "iPod Dock", .maker = "Escient", .model = "Eureka UPnP Client/Server",
               .kinds = media}},
        {{upnp("eyecon.xml")}, "192.168.1.55",
         Shown{.ip = "192.168.1.55", .name = "HTC Desire HD A9191 (192.168.1.55)", .maker = "Eyecon Technologies",
               .model = "EyeconMobileRenderer - HTC Desire HD A9191 (HTC) 1.0", .kinds = media}},
        // A TV tuner (PBDA).
        {{upnp("eyetv_netstream_sat.xml")}, "192.168.178.32",
         Shown{.ip = "192.168.178.32", .name = "EyeTV Netstream Sat #04010173", .maker = "Elgato Systems GmbH",
               .model = "EyeTV Netstream Sat 1.00.00", .kinds = media, .webPage = "http://192.168.178.32/"}},
        {{upnp("fritzbox7590_igddesc.xml")}, "192.168.178.1",
         Shown{.ip = "192.168.178.1", .name = "FRITZ!Box 7590", .maker = "AVM Berlin", .model = "FRITZ!Box 7590",
               .kinds = network, .webPage = "http://fritz.box"}},
        {{upnp("kodak.xml")}, "192.168.1.5",
         Shown{.ip = "192.168.1.5", .name = "Kodak Picture Transfer Service - TOMS-PC", .maker = "Kodak",
               .model = "Image Archive Service MODELNAMEHERE", .kinds = media}},
        {{upnp("lg.xml")}, "192.168.1.5",
         Shown{.ip = "192.168.1.5", .name = "LG HT DMR-6945", .maker = "LG Electronics", .model = "MediaRenderer 1.0",
               .kinds = media, .webPage = "http://192.168.1.5/Presentation.html"}},
        {{upnp("linksys_WAG200G_desc.xml")}, "192.168.1.1",
         Shown{.ip = "192.168.1.1", .name = "LINKSYS WAG200G Gateway", .maker = "LINKSYS",
               .model = "Wireless-G ADSL Home Gateway WAG200G", .kinds = network,
               .webPage = "http://192.168.1.1/index.htm"}},
        {{upnp("makemkv.xml")}, "192.168.1.5",
         Shown{.ip = "192.168.1.5", .name = "MakeMKV [MARKUS-PC]", .maker = "http://www.makemkv.com",
               .model = "MakeMKV v1.7.4 win(x64-release)", .kinds = media}},
        {{upnp("missing_namespaces.xml")}, "192.168.55.10",
         Shown{.ip = "192.168.55.10", .name = "uShare: 1", .maker = "GeeXboX Team", .model = "uShare 001",
               .kinds = media, .webPage = "http://192.168.55.10:49152/web/ushare.html"}},
        {{upnp("new_LiveBox_desc.xml")}, "192.168.1.1",
         Shown{.ip = "192.168.1.1", .name = "Orange Livebox", .maker = "Sagemcom",
               .model = "Residential Livebox,(DSL,WAN Ethernet) 3", .kinds = network, .webPage = "http://192.168.1.1"}},
        {{upnp("perfectwave.xml")}, "192.168.0.6",
         Shown{.ip = "192.168.0.6", .name = "PerfectWave DAC010B7D", .maker = "PSAudio", .model = "PSAudio Bridge 1.0",
               .kinds = media, .webPage = "http://192.168.0.6/"}},
        {{upnp("philips_hue.xml")}, "192.168.0.21",
         Shown{.ip = "192.168.0.21", .name = "Philips hue (192.168.0.21)", .maker = "Royal Philips Electronics",
               .model = "Philips hue bridge 2012 1000000000000", .webPage = "http://192.168.0.21:80/index.html"}},
        {{upnp("plutinosoft.xml")}, "192.168.1.5",
         Shown{.ip = "192.168.1.5", .name = "Windows Media Player Streamer: iPad (iPad)", .maker = "Plutinosoft LLC",
               .kinds = media}},
        {{upnp("readydlna.xml")}, "192.168.1.1",
         Shown{.ip = "192.168.1.1", .name = "R&N:DGND3700", .maker = "NETGEAR",
               .model = "Windows Media Connect compatible (ReadyDLNA) 1", .kinds = media,
               .webPage = "http://www.routerlogin.com"}},
        // A cable set-top box (an OpenCable host) with an embedded media server.
        {{upnp("samsung.xml")}, "10.70.128.14",
         Shown{.ip = "10.70.128.14", .name = "Samsung OCAP_HOST DMS", .maker = "Samsung", .model = "SMT-H3272",
               .kinds = media}},
        {{upnp("tpg.xml")}, "192.168.1.100",
         Shown{.ip = "192.168.1.100", .name = "TPG DLNA Server", .maker = "tpg",
               .model = "Proxied IPTV Multicast Stream 01", .kinds = media,
               .webPage = "http://192.168.1.100:1238/presentation.html"}},
        {{upnp("ushare.xml")}, "192.168.55.10",
         Shown{.ip = "192.168.55.10", .name = "uShare: 1", .maker = "GeeXboX Team", .model = "uShare 001",
               .kinds = media, .webPage = "http://192.168.55.10:49152/web/ushare.html"}},
        {{upnp("zyxel_miviewtv.xml")}, "10.133.86.154",
         Shown{.ip = "10.133.86.154", .name = "MiViewTV STB 10.133.86.154", .maker = "zyxel",
               .model = "DTT7105-0.0 2011.12.15.13.58.08", .kinds = media}},
        // Descriptions that other parsers could not read at all. The renderer's
        // device type is empty: its search target names it.
        {{upnp("unrecoverable_awox.xml")}, "192.168.1.5",
         Shown{.ip = "192.168.1.5", .name = "Awox Media Renderer (RAIATEA)", .maker = "Awox", .model = "mediaCTRL 2.1",
               .kinds = media, .webPage = "http://192.168.1.5/web"},
         {"upnp:rootdevice", "urn:schemas-upnp-org:device:MediaRenderer:1"}},
        {{upnp("unrecoverable_awox.xml")}, "192.168.1.5",
         Shown{.ip = "192.168.1.5", .name = "Awox Media Renderer (RAIATEA)", .maker = "Awox", .model = "mediaCTRL 2.1",
               .webPage = "http://192.168.1.5/web"},
         {"upnp:rootdevice"}},
        {{upnp("unrecoverable_philips.xml")}, "192.168.1.5",
         Shown{.ip = "192.168.1.5", .name = "PMM (Bozydar)", .maker = "Royal Philips Electronics",
               .model = "Philips Media Manager 3.3.12.0004", .kinds = media}},
        {{upnp("unrecoverable_pms.xml")}, "192.168.1.3",
         Shown{.ip = "192.168.1.3", .name = "PS3 Media Server [Eddie-PC] : Windows Media Connect", .maker = "PMS",
               .model = "Windows Media Connect 01", .kinds = media,
               .webPage = "http://192.168.1.3:5001/console/index.html"}},
        {{upnp("unrecoverable_simplecenter.xml")}, "192.168.1.5",
         Shown{.ip = "192.168.1.5", .name = "SimpleCenter (tu-d10b8a8ae0a6)", .maker = "Universal Electronics, Inc.",
               .model = "SimpleCenter Server 4.1.4.0067", .kinds = media}},
        {{upnp("unrecoverable_ums.xml")}, "192.168.1.11",
         Shown{.ip = "192.168.1.11", .name = "Universal Media Server [Boris-PC] : Windows Media Connect", .maker = "UMS",
               .model = "Windows Media Connect 01", .kinds = media,
               .webPage = "http://192.168.1.11:5001/console/index.html"}},

        // SSDP answers. The hub's header block ends with the datagram.
        {{ssdp("harmony_hub.ssdp.bin")}, "192.168.107.148",
         Shown{.ip = "192.168.107.148", .fetched = "http://192.168.107.148:8088/description"}},
        {{ssdp("control_harmony_with_blank_line.ssdp.bin")}, "192.168.107.148",
         Shown{.ip = "192.168.107.148", .fetched = "http://192.168.107.148:8088/description"}},

        // WS-Discovery ProbeMatches and ONVIF device information. The camera
        // lists a self-assigned address of its own before its real one.
        {{probeMatch("apg_axis_probematch.xml")}, "192.168.1.24",
         Shown{.ip = "192.168.1.24", .name = "VENDOR MODEL", .model = "MODEL", .kinds = camera,
               .webPage = "http://192.168.1.24/"}},
        {{probeMatch("control_apg_axis_swapped.xml")}, "192.168.1.24",
         Shown{.ip = "192.168.1.24", .name = "VENDOR MODEL", .model = "MODEL", .kinds = camera,
               .webPage = "http://192.168.1.24/"}},
        // Scope keys in capitals, and the model in a model scope.
        {{probeMatch("ipcam631ga_probe_response.xml")}, "192.168.1.104",
         Shown{.ip = "192.168.1.104", .name = "IPCAM", .model = "631GA", .kinds = camera,
               .webPage = "http://192.168.1.104:80/"}},
        {{probeMatch("control_ipcam631ga_lowercase.xml")}, "192.168.1.104",
         Shown{.ip = "192.168.1.104", .name = "IPCAM", .model = "631GA", .kinds = camera,
               .webPage = "http://192.168.1.104:80/"}},
        {{probeMatch("predator_Probe.xml")}, "192.168.1.30",
         Shown{.ip = "192.168.1.30", .name = "PREDATOR", .model = "HD PREDATOR", .kinds = camera}},
        {{deviceInformation("predator_GetDeviceInformation.xml")}, "192.168.1.30",
         Shown{.ip = "192.168.1.30", .maker = "Mockup Manufacturer", .model = "Mockup Model"}},
        // Asked after its ProbeMatch, the camera names its model better than its hardware scope.
        {{probeMatch("predator_Probe.xml"), deviceInformation("predator_GetDeviceInformation.xml")}, "192.168.1.30",
         Shown{.ip = "192.168.1.30", .name = "PREDATOR", .maker = "Mockup Manufacturer", .model = "Mockup Model",
               .kinds = camera}},

        // mDNS answers. A TV and a player named by the services they announce.
        {{mdns("androidtv_beneden.mdns.bin")}, "192.168.88.15",
         Shown{.ip = "192.168.88.15", .name = "TV Beneden (2)", .kinds = media}},
        {{mdns("sonos_542A1BC9220E.mdns.bin")}, "192.168.2.58",
         Shown{.ip = "192.168.2.58", .name = "Sonos-542A1BC9220E", .kinds = media}},
        {{mdns("dante_audinate_aviousb.mdnsx.bin")}, "192.168.1.36",
         Shown{.ip = "192.168.1.36", .name = "avio-usb-2", .maker = "Audinate", .model = "DIOUSB", .kinds = dante}},
        // A wireless microphone receiver announces an opaque id as its model.
        {{mdns("dante_shure_ad4d.mdnsx.bin")}, "192.168.1.108",
         Shown{.ip = "192.168.1.108", .name = "ad4d", .maker = "Shure", .modelId = "_000000000000000b", .kinds = dante}},
        {{mdns("dante_digigram_lxdante.mdnsx.bin")}, "192.168.1.193",
         Shown{.ip = "192.168.1.193", .name = "lx-dante", .maker = "Digigram", .model = "LX-DANTE", .kinds = dante}},
        // Filed under the address its A record gives, a self-assigned one.
        {{mdns("dante_yamaha_rio3224.mdnsx.bin")}, "192.168.1.40",
         Shown{.ip = "169.254.193.229", .name = "Y004-Yamaha-Rio3224-D2-25df04", .maker = "Yamaha", .model = "8R19",
               .kinds = dante}},
        {{mdns("eufy_homebase2.mdns.bin")}, "192.168.68.112",
         Shown{.ip = "192.168.68.112", .name = "eufy HomeBase2-2464", .model = "T8010"}},
        // No A record for its SRV target: filed under the sender.
        {{mdns("otbr_myhome54.mdns.bin")}, "192.168.1.9", Shown{.ip = "192.168.1.9", .name = "MyHome54 (2)"}},
        {{mdns("shelly_pro4pm.mdns.bin")}, "192.168.188.61",
         Shown{.ip = "192.168.188.61", .name = "shellypro4pm-94b97ec07650", .webPage = "http://192.168.188.61/"}},
    };
    for (const auto& row : rows) {
        std::string what;
        for (const auto& in : row.inputs) what += in.file + " ";
        SCOPED_TRACE(what);
        Scan scan{ip::make_address_v4(row.from), {}, {}};
        for (const auto& st : row.searchTargets)
            scan.store.Update(scan.from, [&](Device& d) { ssdpAnswerStep(d, {st, "", ""}); });
        for (const auto& in : row.inputs) scan.read(in);
        const auto list = scan.store.List();
        ASSERT_EQ(list.size(), 1u) << "one device, one row";
        EXPECT_EQ(shownOf(list[0], scan.fetched), row.want);
    }
}

} // namespace
} // namespace qm
