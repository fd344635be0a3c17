/*
 * Computes the one-time passwords of RFC 2289: a challenge text holding a method, a count and a
 * seed, together with the user's password, becomes six short words. The challenge overload of
 * GenerateSixWordKey splits the text and checks the count, the other overload picks the method,
 * and GenerateKey does the hashing through the digest classes, so a provider can take part there.
 * Each digest is folded to 64 bits and carried as a uint64_t whose top byte is the key's first
 * byte. The hashing, the hex form and the word form all depend on that order. Nothing is kept
 * between calls.
 */
#include "hash/IdOTPCalculator.h"

#include <array>

#include "global/IdGlobal.h"
#include "hash/IdFIPS.h"
#include "hash/IdHashMessageDigest.h"
#include "hash/IdHashSHA.h"

namespace vlk {

namespace {

// The RFC 2289 dictionary: the 571 words of one to three letters, then the
// words of four letters, each group in alphabetical order.
constexpr std::array<const char16_t*, 2048> kSixWordDictionary = {
    u"A",    u"ABE",  u"ACE",  u"ACT",  u"AD",   u"ADA",  u"ADD",  u"AGO",  u"AID",  u"AIM",  u"AIR",  u"ALL",  u"ALP",
    u"AM",   u"AMY",  u"AN",   u"ANA",  u"AND",  u"ANN",  u"ANT",  u"ANY",  u"APE",  u"APS",  u"APT",  u"ARC",  u"ARE",
    u"ARK",  u"ARM",  u"ART",  u"AS",   u"ASH",  u"ASK",  u"AT",   u"ATE",  u"AUG",  u"AUK",  u"AVE",  u"AWE",  u"AWK",
    u"AWL",  u"AWN",  u"AX",   u"AYE",  u"BAD",  u"BAG",  u"BAH",  u"BAM",  u"BAN",  u"BAR",  u"BAT",  u"BAY",  u"BE",
    u"BED",  u"BEE",  u"BEG",  u"BEN",  u"BET",  u"BEY",  u"BIB",  u"BID",  u"BIG",  u"BIN",  u"BIT",  u"BOB",  u"BOG",
    u"BON",  u"BOO",  u"BOP",  u"BOW",  u"BOY",  u"BUB",  u"BUD",  u"BUG",  u"BUM",  u"BUN",  u"BUS",  u"BUT",  u"BUY",
    u"BY",   u"BYE",  u"CAB",  u"CAL",  u"CAM",  u"CAN",  u"CAP",  u"CAR",  u"CAT",  u"CAW",  u"COD",  u"COG",  u"COL",
    u"CON",  u"COO",  u"COP",  u"COT",  u"COW",  u"COY",  u"CRY",  u"CUB",  u"CUE",  u"CUP",  u"CUR",  u"CUT",  u"DAB",
    u"DAD",  u"DAM",  u"DAN",  u"DAR",  u"DAY",  u"DEE",  u"DEL",  u"DEN",  u"DES",  u"DEW",  u"DID",  u"DIE",  u"DIG",
    u"DIN",  u"DIP",  u"DO",   u"DOE",  u"DOG",  u"DON",  u"DOT",  u"DOW",  u"DRY",  u"DUB",  u"DUD",  u"DUE",  u"DUG",
    u"DUN",  u"EAR",  u"EAT",  u"ED",   u"EEL",  u"EGG",  u"EGO",  u"ELI",  u"ELK",  u"ELM",  u"ELY",  u"EM",   u"END",
    u"EST",  u"ETC",  u"EVA",  u"EVE",  u"EWE",  u"EYE",  u"FAD",  u"FAN",  u"FAR",  u"FAT",  u"FAY",  u"FED",  u"FEE",
    u"FEW",  u"FIB",  u"FIG",  u"FIN",  u"FIR",  u"FIT",  u"FLO",  u"FLY",  u"FOE",  u"FOG",  u"FOR",  u"FRY",  u"FUM",
    u"FUN",  u"FUR",  u"GAB",  u"GAD",  u"GAG",  u"GAL",  u"GAM",  u"GAP",  u"GAS",  u"GAY",  u"GEE",  u"GEL",  u"GEM",
    u"GET",  u"GIG",  u"GIL",  u"GIN",  u"GO",   u"GOT",  u"GUM",  u"GUN",  u"GUS",  u"GUT",  u"GUY",  u"GYM",  u"GYP",
    u"HA",   u"HAD",  u"HAL",  u"HAM",  u"HAN",  u"HAP",  u"HAS",  u"HAT",  u"HAW",  u"HAY",  u"HE",   u"HEM",  u"HEN",
    u"HER",  u"HEW",  u"HEY",  u"HI",   u"HID",  u"HIM",  u"HIP",  u"HIS",  u"HIT",  u"HO",   u"HOB",  u"HOC",  u"HOE",
    u"HOG",  u"HOP",  u"HOT",  u"HOW",  u"HUB",  u"HUE",  u"HUG",  u"HUH",  u"HUM",  u"HUT",  u"I",    u"ICY",  u"IDA",
    u"IF",   u"IKE",  u"ILL",  u"INK",  u"INN",  u"IO",   u"ION",  u"IQ",   u"IRA",  u"IRE",  u"IRK",  u"IS",   u"IT",
    u"ITS",  u"IVY",  u"JAB",  u"JAG",  u"JAM",  u"JAN",  u"JAR",  u"JAW",  u"JAY",  u"JET",  u"JIG",  u"JIM",  u"JO",
    u"JOB",  u"JOE",  u"JOG",  u"JOT",  u"JOY",  u"JUG",  u"JUT",  u"KAY",  u"KEG",  u"KEN",  u"KEY",  u"KID",  u"KIM",
    u"KIN",  u"KIT",  u"LA",   u"LAB",  u"LAC",  u"LAD",  u"LAG",  u"LAM",  u"LAP",  u"LAW",  u"LAY",  u"LEA",  u"LED",
    u"LEE",  u"LEG",  u"LEN",  u"LEO",  u"LET",  u"LEW",  u"LID",  u"LIE",  u"LIN",  u"LIP",  u"LIT",  u"LO",   u"LOB",
    u"LOG",  u"LOP",  u"LOS",  u"LOT",  u"LOU",  u"LOW",  u"LOY",  u"LUG",  u"LYE",  u"MA",   u"MAC",  u"MAD",  u"MAE",
    u"MAN",  u"MAO",  u"MAP",  u"MAT",  u"MAW",  u"MAY",  u"ME",   u"MEG",  u"MEL",  u"MEN",  u"MET",  u"MEW",  u"MID",
    u"MIN",  u"MIT",  u"MOB",  u"MOD",  u"MOE",  u"MOO",  u"MOP",  u"MOS",  u"MOT",  u"MOW",  u"MUD",  u"MUG",  u"MUM",
    u"MY",   u"NAB",  u"NAG",  u"NAN",  u"NAP",  u"NAT",  u"NAY",  u"NE",   u"NED",  u"NEE",  u"NET",  u"NEW",  u"NIB",
    u"NIL",  u"NIP",  u"NIT",  u"NO",   u"NOB",  u"NOD",  u"NON",  u"NOR",  u"NOT",  u"NOV",  u"NOW",  u"NU",   u"NUN",
    u"NUT",  u"O",    u"OAF",  u"OAK",  u"OAR",  u"OAT",  u"ODD",  u"ODE",  u"OF",   u"OFF",  u"OFT",  u"OH",   u"OIL",
    u"OK",   u"OLD",  u"ON",   u"ONE",  u"OR",   u"ORB",  u"ORE",  u"ORR",  u"OS",   u"OTT",  u"OUR",  u"OUT",  u"OVA",
    u"OW",   u"OWE",  u"OWL",  u"OWN",  u"OX",   u"PA",   u"PAD",  u"PAL",  u"PAM",  u"PAN",  u"PAP",  u"PAR",  u"PAT",
    u"PAW",  u"PAY",  u"PEA",  u"PEG",  u"PEN",  u"PEP",  u"PER",  u"PET",  u"PEW",  u"PHI",  u"PI",   u"PIE",  u"PIN",
    u"PIT",  u"PLY",  u"PO",   u"POD",  u"POE",  u"POP",  u"POT",  u"POW",  u"PRO",  u"PRY",  u"PUB",  u"PUG",  u"PUN",
    u"PUP",  u"PUT",  u"QUO",  u"RAG",  u"RAM",  u"RAN",  u"RAP",  u"RAT",  u"RAW",  u"RAY",  u"REB",  u"RED",  u"REP",
    u"RET",  u"RIB",  u"RID",  u"RIG",  u"RIM",  u"RIO",  u"RIP",  u"ROB",  u"ROD",  u"ROE",  u"RON",  u"ROT",  u"ROW",
    u"ROY",  u"RUB",  u"RUE",  u"RUG",  u"RUM",  u"RUN",  u"RYE",  u"SAC",  u"SAD",  u"SAG",  u"SAL",  u"SAM",  u"SAN",
    u"SAP",  u"SAT",  u"SAW",  u"SAY",  u"SEA",  u"SEC",  u"SEE",  u"SEN",  u"SET",  u"SEW",  u"SHE",  u"SHY",  u"SIN",
    u"SIP",  u"SIR",  u"SIS",  u"SIT",  u"SKI",  u"SKY",  u"SLY",  u"SO",   u"SOB",  u"SOD",  u"SON",  u"SOP",  u"SOW",
    u"SOY",  u"SPA",  u"SPY",  u"SUB",  u"SUD",  u"SUE",  u"SUM",  u"SUN",  u"SUP",  u"TAB",  u"TAD",  u"TAG",  u"TAN",
    u"TAP",  u"TAR",  u"TEA",  u"TED",  u"TEE",  u"TEN",  u"THE",  u"THY",  u"TIC",  u"TIE",  u"TIM",  u"TIN",  u"TIP",
    u"TO",   u"TOE",  u"TOG",  u"TOM",  u"TON",  u"TOO",  u"TOP",  u"TOW",  u"TOY",  u"TRY",  u"TUB",  u"TUG",  u"TUM",
    u"TUN",  u"TWO",  u"UN",   u"UP",   u"US",   u"USE",  u"VAN",  u"VAT",  u"VET",  u"VIE",  u"WAD",  u"WAG",  u"WAR",
    u"WAS",  u"WAY",  u"WE",   u"WEB",  u"WED",  u"WEE",  u"WET",  u"WHO",  u"WHY",  u"WIN",  u"WIT",  u"WOK",  u"WON",
    u"WOO",  u"WOW",  u"WRY",  u"WU",   u"YAM",  u"YAP",  u"YAW",  u"YE",   u"YEA",  u"YES",  u"YET",  u"YOU",  u"ABED",
    u"ABEL", u"ABET", u"ABLE", u"ABUT", u"ACHE", u"ACID", u"ACME", u"ACRE", u"ACTA", u"ACTS", u"ADAM", u"ADDS", u"ADEN",
    u"AFAR", u"AFRO", u"AGEE", u"AHEM", u"AHOY", u"AIDA", u"AIDE", u"AIDS", u"AIRY", u"AJAR", u"AKIN", u"ALAN", u"ALEC",
    u"ALGA", u"ALIA", u"ALLY", u"ALMA", u"ALOE", u"ALSO", u"ALTO", u"ALUM", u"ALVA", u"AMEN", u"AMES", u"AMID", u"AMMO",
    u"AMOK", u"AMOS", u"AMRA", u"ANDY", u"ANEW", u"ANNA", u"ANNE", u"ANTE", u"ANTI", u"AQUA", u"ARAB", u"ARCH", u"AREA",
    u"ARGO", u"ARID", u"ARMY", u"ARTS", u"ARTY", u"ASIA", u"ASKS", u"ATOM", u"AUNT", u"AURA", u"AUTO", u"AVER", u"AVID",
    u"AVIS", u"AVON", u"AVOW", u"AWAY", u"AWRY", u"BABE", u"BABY", u"BACH", u"BACK", u"BADE", u"BAIL", u"BAIT", u"BAKE",
    u"BALD", u"BALE", u"BALI", u"BALK", u"BALL", u"BALM", u"BAND", u"BANE", u"BANG", u"BANK", u"BARB", u"BARD", u"BARE",
    u"BARK", u"BARN", u"BARR", u"BASE", u"BASH", u"BASK", u"BASS", u"BATE", u"BATH", u"BAWD", u"BAWL", u"BEAD", u"BEAK",
    u"BEAM", u"BEAN", u"BEAR", u"BEAT", u"BEAU", u"BECK", u"BEEF", u"BEEN", u"BEER", u"BEET", u"BELA", u"BELL", u"BELT",
    u"BEND", u"BENT", u"BERG", u"BERN", u"BERT", u"BESS", u"BEST", u"BETA", u"BETH", u"BHOY", u"BIAS", u"BIDE", u"BIEN",
    u"BILE", u"BILK", u"BILL", u"BIND", u"BING", u"BIRD", u"BITE", u"BITS", u"BLAB", u"BLAT", u"BLED", u"BLEW", u"BLOB",
    u"BLOC", u"BLOT", u"BLOW", u"BLUE", u"BLUM", u"BLUR", u"BOAR", u"BOAT", u"BOCA", u"BOCK", u"BODE", u"BODY", u"BOGY",
    u"BOHR", u"BOIL", u"BOLD", u"BOLO", u"BOLT", u"BOMB", u"BONA", u"BOND", u"BONE", u"BONG", u"BONN", u"BONY", u"BOOK",
    u"BOOM", u"BOON", u"BOOT", u"BORE", u"BORG", u"BORN", u"BOSE", u"BOSS", u"BOTH", u"BOUT", u"BOWL", u"BOYD", u"BRAD",
    u"BRAE", u"BRAG", u"BRAN", u"BRAY", u"BRED", u"BREW", u"BRIG", u"BRIM", u"BROW", u"BUCK", u"BUDD", u"BUFF", u"BULB",
    u"BULK", u"BULL", u"BUNK", u"BUNT", u"BUOY", u"BURG", u"BURL", u"BURN", u"BURR", u"BURT", u"BURY", u"BUSH", u"BUSS",
    u"BUST", u"BUSY", u"BYTE", u"CADY", u"CAFE", u"CAGE", u"CAIN", u"CAKE", u"CALF", u"CALL", u"CALM", u"CAME", u"CANE",
    u"CANT", u"CARD", u"CARE", u"CARL", u"CARR", u"CART", u"CASE", u"CASH", u"CASK", u"CAST", u"CAVE", u"CEIL", u"CELL",
    u"CENT", u"CERN", u"CHAD", u"CHAR", u"CHAT", u"CHAW", u"CHEF", u"CHEN", u"CHEW", u"CHIC", u"CHIN", u"CHOU", u"CHOW",
    u"CHUB", u"CHUG", u"CHUM", u"CITE", u"CITY", u"CLAD", u"CLAM", u"CLAN", u"CLAW", u"CLAY", u"CLOD", u"CLOG", u"CLOT",
    u"CLUB", u"CLUE", u"COAL", u"COAT", u"COCA", u"COCK", u"COCO", u"CODA", u"CODE", u"CODY", u"COED", u"COIL", u"COIN",
    u"COKE", u"COLA", u"COLD", u"COLT", u"COMA", u"COMB", u"COME", u"COOK", u"COOL", u"COON", u"COOT", u"CORD", u"CORE",
    u"CORK", u"CORN", u"COST", u"COVE", u"COWL", u"CRAB", u"CRAG", u"CRAM", u"CRAY", u"CREW", u"CRIB", u"CROW", u"CRUD",
    u"CUBA", u"CUBE", u"CUFF", u"CULL", u"CULT", u"CUNY", u"CURB", u"CURD", u"CURE", u"CURL", u"CURT", u"CUTS", u"DADE",
    u"DALE", u"DAME", u"DANA", u"DANE", u"DANG", u"DANK", u"DARE", u"DARK", u"DARN", u"DART", u"DASH", u"DATA", u"DATE",
    u"DAVE", u"DAVY", u"DAWN", u"DAYS", u"DEAD", u"DEAF", u"DEAL", u"DEAN", u"DEAR", u"DEBT", u"DECK", u"DEED", u"DEEM",
    u"DEER", u"DEFT", u"DEFY", u"DELL", u"DENT", u"DENY", u"DESK", u"DIAL", u"DICE", u"DIED", u"DIET", u"DIME", u"DINE",
    u"DING", u"DINT", u"DIRE", u"DIRT", u"DISC", u"DISH", u"DISK", u"DIVE", u"DOCK", u"DOES", u"DOLE", u"DOLL", u"DOLT",
    u"DOME", u"DONE", u"DOOM", u"DOOR", u"DORA", u"DOSE", u"DOTE", u"DOUG", u"DOUR", u"DOVE", u"DOWN", u"DRAB", u"DRAG",
    u"DRAM", u"DRAW", u"DREW", u"DRUB", u"DRUG", u"DRUM", u"DUAL", u"DUCK", u"DUCT", u"DUEL", u"DUET", u"DUKE", u"DULL",
    u"DUMB", u"DUNE", u"DUNK", u"DUSK", u"DUST", u"DUTY", u"EACH", u"EARL", u"EARN", u"EASE", u"EAST", u"EASY", u"EBEN",
    u"ECHO", u"EDDY", u"EDEN", u"EDGE", u"EDGY", u"EDIT", u"EDNA", u"EGAN", u"ELAN", u"ELBA", u"ELLA", u"ELSE", u"EMIL",
    u"EMIT", u"EMMA", u"ENDS", u"ERIC", u"EROS", u"EVEN", u"EVER", u"EVIL", u"EYED", u"FACE", u"FACT", u"FADE", u"FAIL",
    u"FAIN", u"FAIR", u"FAKE", u"FALL", u"FAME", u"FANG", u"FARM", u"FAST", u"FATE", u"FAWN", u"FEAR", u"FEAT", u"FEED",
    u"FEEL", u"FEET", u"FELL", u"FELT", u"FEND", u"FERN", u"FEST", u"FEUD", u"FIEF", u"FIGS", u"FILE", u"FILL", u"FILM",
    u"FIND", u"FINE", u"FINK", u"FIRE", u"FIRM", u"FISH", u"FISK", u"FIST", u"FITS", u"FIVE", u"FLAG", u"FLAK", u"FLAM",
    u"FLAT", u"FLAW", u"FLEA", u"FLED", u"FLEW", u"FLIT", u"FLOC", u"FLOG", u"FLOW", u"FLUB", u"FLUE", u"FOAL", u"FOAM",
    u"FOGY", u"FOIL", u"FOLD", u"FOLK", u"FOND", u"FONT", u"FOOD", u"FOOL", u"FOOT", u"FORD", u"FORE", u"FORK", u"FORM",
    u"FORT", u"FOSS", u"FOUL", u"FOUR", u"FOWL", u"FRAU", u"FRAY", u"FRED", u"FREE", u"FRET", u"FREY", u"FROG", u"FROM",
    u"FUEL", u"FULL", u"FUME", u"FUND", u"FUNK", u"FURY", u"FUSE", u"FUSS", u"GAFF", u"GAGE", u"GAIL", u"GAIN", u"GAIT",
    u"GALA", u"GALE", u"GALL", u"GALT", u"GAME", u"GANG", u"GARB", u"GARY", u"GASH", u"GATE", u"GAUL", u"GAUR", u"GAVE",
    u"GAWK", u"GEAR", u"GELD", u"GENE", u"GENT", u"GERM", u"GETS", u"GIBE", u"GIFT", u"GILD", u"GILL", u"GILT", u"GINA",
    u"GIRD", u"GIRL", u"GIST", u"GIVE", u"GLAD", u"GLEE", u"GLEN", u"GLIB", u"GLOB", u"GLOM", u"GLOW", u"GLUE", u"GLUM",
    u"GLUT", u"GOAD", u"GOAL", u"GOAT", u"GOER", u"GOES", u"GOLD", u"GOLF", u"GONE", u"GONG", u"GOOD", u"GOOF", u"GORE",
    u"GORY", u"GOSH", u"GOUT", u"GOWN", u"GRAB", u"GRAD", u"GRAY", u"GREG", u"GREW", u"GREY", u"GRID", u"GRIM", u"GRIN",
    u"GRIT", u"GROW", u"GRUB", u"GULF", u"GULL", u"GUNK", u"GURU", u"GUSH", u"GUST", u"GWEN", u"GWYN", u"HAAG", u"HAAS",
    u"HACK", u"HAIL", u"HAIR", u"HALE", u"HALF", u"HALL", u"HALO", u"HALT", u"HAND", u"HANG", u"HANK", u"HANS", u"HARD",
    u"HARK", u"HARM", u"HART", u"HASH", u"HAST", u"HATE", u"HATH", u"HAUL", u"HAVE", u"HAWK", u"HAYS", u"HEAD", u"HEAL",
    u"HEAR", u"HEAT", u"HEBE", u"HECK", u"HEED", u"HEEL", u"HEFT", u"HELD", u"HELL", u"HELM", u"HERB", u"HERD", u"HERE",
    u"HERO", u"HERS", u"HESS", u"HEWN", u"HICK", u"HIDE", u"HIGH", u"HIKE", u"HILL", u"HILT", u"HIND", u"HINT", u"HIRE",
    u"HISS", u"HIVE", u"HOBO", u"HOCK", u"HOFF", u"HOLD", u"HOLE", u"HOLM", u"HOLT", u"HOME", u"HONE", u"HONK", u"HOOD",
    u"HOOF", u"HOOK", u"HOOT", u"HORN", u"HOSE", u"HOST", u"HOUR", u"HOVE", u"HOWE", u"HOWL", u"HOYT", u"HUCK", u"HUED",
    u"HUFF", u"HUGE", u"HUGH", u"HUGO", u"HULK", u"HULL", u"HUNK", u"HUNT", u"HURD", u"HURL", u"HURT", u"HUSH", u"HYDE",
    u"HYMN", u"IBIS", u"ICON", u"IDEA", u"IDLE", u"IFFY", u"INCA", u"INCH", u"INTO", u"IONS", u"IOTA", u"IOWA", u"IRIS",
    u"IRMA", u"IRON", u"ISLE", u"ITCH", u"ITEM", u"IVAN", u"JACK", u"JADE", u"JAIL", u"JAKE", u"JANE", u"JAVA", u"JEAN",
    u"JEFF", u"JERK", u"JESS", u"JEST", u"JIBE", u"JILL", u"JILT", u"JIVE", u"JOAN", u"JOBS", u"JOCK", u"JOEL", u"JOEY",
    u"JOHN", u"JOIN", u"JOKE", u"JOLT", u"JOVE", u"JUDD", u"JUDE", u"JUDO", u"JUDY", u"JUJU", u"JUKE", u"JULY", u"JUNE",
    u"JUNK", u"JUNO", u"JURY", u"JUST", u"JUTE", u"KAHN", u"KALE", u"KANE", u"KANT", u"KARL", u"KATE", u"KEEL", u"KEEN",
    u"KENO", u"KENT", u"KERN", u"KERR", u"KEYS", u"KICK", u"KILL", u"KIND", u"KING", u"KIRK", u"KISS", u"KITE", u"KLAN",
    u"KNEE", u"KNEW", u"KNIT", u"KNOB", u"KNOT", u"KNOW", u"KOCH", u"KONG", u"KUDO", u"KURD", u"KURT", u"KYLE", u"LACE",
    u"LACK", u"LACY", u"LADY", u"LAID", u"LAIN", u"LAIR", u"LAKE", u"LAMB", u"LAME", u"LAND", u"LANE", u"LANG", u"LARD",
    u"LARK", u"LASS", u"LAST", u"LATE", u"LAUD", u"LAVA", u"LAWN", u"LAWS", u"LAYS", u"LEAD", u"LEAF", u"LEAK", u"LEAN",
    u"LEAR", u"LEEK", u"LEER", u"LEFT", u"LEND", u"LENS", u"LENT", u"LEON", u"LESK", u"LESS", u"LEST", u"LETS", u"LIAR",
    u"LICE", u"LICK", u"LIED", u"LIEN", u"LIES", u"LIEU", u"LIFE", u"LIFT", u"LIKE", u"LILA", u"LILT", u"LILY", u"LIMA",
    u"LIMB", u"LIME", u"LIND", u"LINE", u"LINK", u"LINT", u"LION", u"LISA", u"LIST", u"LIVE", u"LOAD", u"LOAF", u"LOAM",
    u"LOAN", u"LOCK", u"LOFT", u"LOGE", u"LOIS", u"LOLA", u"LONE", u"LONG", u"LOOK", u"LOON", u"LOOT", u"LORD", u"LORE",
    u"LOSE", u"LOSS", u"LOST", u"LOUD", u"LOVE", u"LOWE", u"LUCK", u"LUCY", u"LUGE", u"LUKE", u"LULU", u"LUND", u"LUNG",
    u"LURA", u"LURE", u"LURK", u"LUSH", u"LUST", u"LYLE", u"LYNN", u"LYON", u"LYRA", u"MACE", u"MADE", u"MAGI", u"MAID",
    u"MAIL", u"MAIN", u"MAKE", u"MALE", u"MALI", u"MALL", u"MALT", u"MANA", u"MANN", u"MANY", u"MARC", u"MARE", u"MARK",
    u"MARS", u"MART", u"MARY", u"MASH", u"MASK", u"MASS", u"MAST", u"MATE", u"MATH", u"MAUL", u"MAYO", u"MEAD", u"MEAL",
    u"MEAN", u"MEAT", u"MEEK", u"MEET", u"MELD", u"MELT", u"MEMO", u"MEND", u"MENU", u"MERT", u"MESH", u"MESS", u"MICE",
    u"MIKE", u"MILD", u"MILE", u"MILK", u"MILL", u"MILT", u"MIMI", u"MIND", u"MINE", u"MINI", u"MINK", u"MINT", u"MIRE",
    u"MISS", u"MIST", u"MITE", u"MITT", u"MOAN", u"MOAT", u"MOCK", u"MODE", u"MOLD", u"MOLE", u"MOLL", u"MOLT", u"MONA",
    u"MONK", u"MONT", u"MOOD", u"MOON", u"MOOR", u"MOOT", u"MORE", u"MORN", u"MORT", u"MOSS", u"MOST", u"MOTH", u"MOVE",
    u"MUCH", u"MUCK", u"MUDD", u"MUFF", u"MULE", u"MULL", u"MURK", u"MUSH", u"MUST", u"MUTE", u"MUTT", u"MYRA", u"MYTH",
    u"NAGY", u"NAIL", u"NAIR", u"NAME", u"NARY", u"NASH", u"NAVE", u"NAVY", u"NEAL", u"NEAR", u"NEAT", u"NECK", u"NEED",
    u"NEIL", u"NELL", u"NEON", u"NERO", u"NESS", u"NEST", u"NEWS", u"NEWT", u"NIBS", u"NICE", u"NICK", u"NILE", u"NINA",
    u"NINE", u"NOAH", u"NODE", u"NOEL", u"NOLL", u"NONE", u"NOOK", u"NOON", u"NORM", u"NOSE", u"NOTE", u"NOUN", u"NOVA",
    u"NUDE", u"NULL", u"NUMB", u"OATH", u"OBEY", u"OBOE", u"ODIN", u"OHIO", u"OILY", u"OINT", u"OKAY", u"OLAF", u"OLDY",
    u"OLGA", u"OLIN", u"OMAN", u"OMEN", u"OMIT", u"ONCE", u"ONES", u"ONLY", u"ONTO", u"ONUS", u"ORAL", u"ORGY", u"OSLO",
    u"OTIS", u"OTTO", u"OUCH", u"OUST", u"OUTS", u"OVAL", u"OVEN", u"OVER", u"OWLY", u"OWNS", u"QUAD", u"QUIT", u"QUOD",
    u"RACE", u"RACK", u"RACY", u"RAFT", u"RAGE", u"RAID", u"RAIL", u"RAIN", u"RAKE", u"RANK", u"RANT", u"RARE", u"RASH",
    u"RATE", u"RAVE", u"RAYS", u"READ", u"REAL", u"REAM", u"REAR", u"RECK", u"REED", u"REEF", u"REEK", u"REEL", u"REID",
    u"REIN", u"RENA", u"REND", u"RENT", u"REST", u"RICE", u"RICH", u"RICK", u"RIDE", u"RIFT", u"RILL", u"RIME", u"RING",
    u"RINK", u"RISE", u"RISK", u"RITE", u"ROAD", u"ROAM", u"ROAR", u"ROBE", u"ROCK", u"RODE", u"ROIL", u"ROLL", u"ROME",
    u"ROOD", u"ROOF", u"ROOK", u"ROOM", u"ROOT", u"ROSA", u"ROSE", u"ROSS", u"ROSY", u"ROTH", u"ROUT", u"ROVE", u"ROWE",
    u"ROWS", u"RUBE", u"RUBY", u"RUDE", u"RUDY", u"RUIN", u"RULE", u"RUNG", u"RUNS", u"RUNT", u"RUSE", u"RUSH", u"RUSK",
    u"RUSS", u"RUST", u"RUTH", u"SACK", u"SAFE", u"SAGE", u"SAID", u"SAIL", u"SALE", u"SALK", u"SALT", u"SAME", u"SAND",
    u"SANE", u"SANG", u"SANK", u"SARA", u"SAUL", u"SAVE", u"SAYS", u"SCAN", u"SCAR", u"SCAT", u"SCOT", u"SEAL", u"SEAM",
    u"SEAR", u"SEAT", u"SEED", u"SEEK", u"SEEM", u"SEEN", u"SEES", u"SELF", u"SELL", u"SEND", u"SENT", u"SETS", u"SEWN",
    u"SHAG", u"SHAM", u"SHAW", u"SHAY", u"SHED", u"SHIM", u"SHIN", u"SHOD", u"SHOE", u"SHOT", u"SHOW", u"SHUN", u"SHUT",
    u"SICK", u"SIDE", u"SIFT", u"SIGH", u"SIGN", u"SILK", u"SILL", u"SILO", u"SILT", u"SINE", u"SING", u"SINK", u"SIRE",
    u"SITE", u"SITS", u"SITU", u"SKAT", u"SKEW", u"SKID", u"SKIM", u"SKIN", u"SKIT", u"SLAB", u"SLAM", u"SLAT", u"SLAY",
    u"SLED", u"SLEW", u"SLID", u"SLIM", u"SLIT", u"SLOB", u"SLOG", u"SLOT", u"SLOW", u"SLUG", u"SLUM", u"SLUR", u"SMOG",
    u"SMUG", u"SNAG", u"SNOB", u"SNOW", u"SNUB", u"SNUG", u"SOAK", u"SOAR", u"SOCK", u"SODA", u"SOFA", u"SOFT", u"SOIL",
    u"SOLD", u"SOME", u"SONG", u"SOON", u"SOOT", u"SORE", u"SORT", u"SOUL", u"SOUR", u"SOWN", u"STAB", u"STAG", u"STAN",
    u"STAR", u"STAY", u"STEM", u"STEW", u"STIR", u"STOW", u"STUB", u"STUN", u"SUCH", u"SUDS", u"SUIT", u"SULK", u"SUMS",
    u"SUNG", u"SUNK", u"SURE", u"SURF", u"SWAB", u"SWAG", u"SWAM", u"SWAN", u"SWAT", u"SWAY", u"SWIM", u"SWUM", u"TACK",
    u"TACT", u"TAIL", u"TAKE", u"TALE", u"TALK", u"TALL", u"TANK", u"TASK", u"TATE", u"TAUT", u"TEAL", u"TEAM", u"TEAR",
    u"TECH", u"TEEM", u"TEEN", u"TEET", u"TELL", u"TEND", u"TENT", u"TERM", u"TERN", u"TESS", u"TEST", u"THAN", u"THAT",
    u"THEE", u"THEM", u"THEN", u"THEY", u"THIN", u"THIS", u"THUD", u"THUG", u"TICK", u"TIDE", u"TIDY", u"TIED", u"TIER",
    u"TILE", u"TILL", u"TILT", u"TIME", u"TINA", u"TINE", u"TINT", u"TINY", u"TIRE", u"TOAD", u"TOGO", u"TOIL", u"TOLD",
    u"TOLL", u"TONE", u"TONG", u"TONY", u"TOOK", u"TOOL", u"TOOT", u"TORE", u"TORN", u"TOTE", u"TOUR", u"TOUT", u"TOWN",
    u"TRAG", u"TRAM", u"TRAY", u"TREE", u"TREK", u"TRIG", u"TRIM", u"TRIO", u"TROD", u"TROT", u"TROY", u"TRUE", u"TUBA",
    u"TUBE", u"TUCK", u"TUFT", u"TUNA", u"TUNE", u"TUNG", u"TURF", u"TURN", u"TUSK", u"TWIG", u"TWIN", u"TWIT", u"ULAN",
    u"UNIT", u"URGE", u"USED", u"USER", u"USES", u"UTAH", u"VAIL", u"VAIN", u"VALE", u"VARY", u"VASE", u"VAST", u"VEAL",
    u"VEDA", u"VEIL", u"VEIN", u"VEND", u"VENT", u"VERB", u"VERY", u"VETO", u"VICE", u"VIEW", u"VINE", u"VISE", u"VOID",
    u"VOLT", u"VOTE", u"WACK", u"WADE", u"WAGE", u"WAIL", u"WAIT", u"WAKE", u"WALE", u"WALK", u"WALL", u"WALT", u"WAND",
    u"WANE", u"WANG", u"WANT", u"WARD", u"WARM", u"WARN", u"WART", u"WASH", u"WAST", u"WATS", u"WATT", u"WAVE", u"WAVY",
    u"WAYS", u"WEAK", u"WEAL", u"WEAN", u"WEAR", u"WEED", u"WEEK", u"WEIR", u"WELD", u"WELL", u"WELT", u"WENT", u"WERE",
    u"WERT", u"WEST", u"WHAM", u"WHAT", u"WHEE", u"WHEN", u"WHET", u"WHOA", u"WHOM", u"WICK", u"WIFE", u"WILD", u"WILL",
    u"WIND", u"WINE", u"WING", u"WINK", u"WINO", u"WIRE", u"WISE", u"WISH", u"WITH", u"WOLF", u"WONT", u"WOOD", u"WOOL",
    u"WORD", u"WORE", u"WORK", u"WORM", u"WORN", u"WOVE", u"WRIT", u"WYNN", u"YALE", u"YANG", u"YANK", u"YARD", u"YARN",
    u"YAWL", u"YAWN", u"YEAH", u"YEAR", u"YELL", u"YOGA", u"YOKE",
};

// Reads exactly 8 bytes, the first into the top of the key: 01 02 03 04 05 06 07 08 gives
// 0x0102030405060708. The shifts make the result the same on any machine. BytesOfKey is the exact
// inverse, and the two have to stay so, since each hash round goes through both.
uint64_t KeyFromBytes(const uint8_t* ABytes) {
  uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = (key << 8) | ABytes[i];
  return key;
}

// Gives back the 8 bytes in the order KeyFromBytes took them. This is the input of the next hash
// round, so another order would change every key with a count above 0.
TIdBytes BytesOfKey(uint64_t AKey) {
  TIdBytes bytes(8);
  for (int i = 0; i < 8; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(AKey >> (56 - 8 * i));
  return bytes;
}

// MD4 and MD5: the two 64-bit halves of the digest combined by exclusive or.
uint64_t FoldMessageDigest(const TIdBytes& ADigest) {
  uint8_t folded[8];
  // Byte i is combined with byte i + 8. For a digest of 00 01 02 up to 0F each pair gives 08, so
  // the key is 0x0808080808080808. The checked at() raises an error if a provider returns fewer
  // than 16 bytes, where plain indexing would read past the end.
  for (size_t i = 0; i < 8; ++i) folded[i] = ADigest.at(i) ^ ADigest.at(i + 8);
  return KeyFromBytes(folded);
}

// SHA-1: words 0, 2 and 4 into the first half, 1 and 3 into the second; RFC
// 2289 then takes each half's bytes least significant first, and its test
// vectors follow that.
uint64_t FoldSHA1(const TIdBytes& ADigest) {
  uint32_t w[5];
  // Rebuilds the five words from the digest's big-endian bytes: 01 02 03 04 becomes 0x01020304.
  // The casts come before the shifts because a byte is otherwise promoted to a signed int, which a
  // shift by 24 can overflow. A digest shorter than 20 bytes raises an error in at().
  for (size_t i = 0; i < 5; ++i)
    w[i] = (static_cast<uint32_t>(ADigest.at(4 * i)) << 24) | (static_cast<uint32_t>(ADigest.at(4 * i + 1)) << 16) |
           (static_cast<uint32_t>(ADigest.at(4 * i + 2)) << 8) | ADigest.at(4 * i + 3);
  // All 160 bits take part: three words go into the first half and two into the second. For words
  // 1, 2, 3, 4 and 5 the halves are 1 ^ 3 ^ 5 = 7 and 2 ^ 4 = 6.
  const uint32_t halves[2] = {w[0] ^ w[2] ^ w[4], w[1] ^ w[3]};
  uint8_t folded[8];
  // Here the byte order turns round: the digest words were read most significant byte first, but
  // each half is written least significant byte first. The halves 7 and 6 become 07 00 00 00 06 00
  // 00 00, and the key is 0x0700000006000000. Only the bytes within a half are reversed; the
  // halves keep their order.
  for (size_t h = 0; h < 2; ++h)
    for (size_t i = 0; i < 4; ++i) folded[4 * h + i] = static_cast<uint8_t>(halves[h] >> (8 * i));
  return KeyFromBytes(folded);
}

// The chain shared by the three methods. THash supplies the digest and AFold reduces it to 64
// bits, so the two have to match: FoldMessageDigest for 16-byte digests, FoldSHA1 for the 20 bytes
// of SHA-1. The key for count n, hashed and folded once more, is the key for n + 1. The run time
// therefore grows linearly with ACount.
template <typename THash>
uint64_t GenerateKey(const String& ASeed, const String& APassword, int32_t ACount, uint64_t (*AFold)(const TIdBytes&)) {
  // One object serves all rounds, as each digest call starts from a fresh state.
  THash hash;
  // The seed comes first and is lowered, so its case does not matter; the password is taken
  // exactly as given. Seed "AB12" and password "Secret" are hashed as "ab12Secret". No encoding is
  // passed, so the text is turned into bytes with the default one, and a password outside ASCII
  // depends on that choice.
  uint64_t key = AFold(hash.HashString(LowerCase(ASeed) + APassword));
  // The first hash above is not counted: a count of 0 returns its folded result as it is, and a
  // count of 2 means three digests in all. Each round hashes only the 8 folded bytes, not the full
  // digest, and neither seed nor password enters again.
  for (int32_t i = 0; i < ACount; ++i) key = AFold(hash.HashBytes(BytesOfKey(key)));
  return key;
}

}  // namespace

// Tells whether the text names a method this class can compute. Only the method is looked at; the
// count and the seed are left to GenerateSixWordKey, which can still raise an error for a text
// accepted here. The accepted names have to match the ones that the method overload of
// GenerateSixWordKey compares with.
bool TIdOTPCalculator::IsValidOTPString(const String& AStr) {
  // The marker may stand anywhere, so text before it, such as a server's greeting, is skipped. The
  // first occurrence counts, and the search is case-sensitive.
  const auto at = AStr.find(u"otp-");
  if (at == String::npos) return false;
  // Skips the 4 characters of "otp-". They were found, so the start is at most the end of the text
  // and substr cannot throw; the rest may be empty.
  const String rest = AStr.substr(at + 4);
  // Without a space find gives npos, and substr then takes the whole rest, so "otp-md5" alone
  // passes. From "otp-md5 12 ab34" the method is "md5".
  const String method = rest.substr(0, rest.find(u' '));
  return method == u"md4" || method == u"md5" || method == u"sha1";
}

// Answers a whole challenge. False, with VKey cleared, means only that the text has no "otp-"
// marker, so it is not a challenge. A challenge that is present but cannot be answered raises an
// exception instead, and VKey then keeps its old value, because it is assigned last.
bool TIdOTPCalculator::GenerateSixWordKey(const String& AStr, const String& APassword, String& VKey) {
  const auto at = AStr.find(u"otp-");
  if (at == String::npos) {
    VKey.clear();
    return false;
  }
  String rest = AStr.substr(at + 4);
  // The three fields are cut from the front of rest one after another, so the order of these calls
  // is the order of the text: method, count, seed. For "otp-md5 12 ab34" they are "md5", 12 and
  // "ab34".
  const String method = CutToken(rest, u" ");
  const int32_t count = TrimmedStrToInt(CutToken(rest, u" "));
  // Checked before any hashing, because the count is the number of rounds and comes from the
  // challenge text. Both ends are allowed: 0 and OTPMaxSequenceNumber pass. As the method is
  // examined later, a challenge with a bad count and an unknown method reports the count.
  if (count < 0 || count > OTPMaxSequenceNumber) throw EIdOTPError(RSOTPSequenceOutOfRange);
  // Whatever follows the seed stays in rest and is not used.
  const String seed = CutToken(rest, u" ");
  VKey = GenerateSixWordKey(method, seed, APassword, count);
  return true;
}

// Picks the key routine by the exact lower-case method name and turns its key into words. The
// count is used as given, since the range check sits in the challenge overload; callers that come
// here directly choose their own count.
String TIdOTPCalculator::GenerateSixWordKey(const String& AMethod, const String& ASeed, const String& APassword,
                                            int32_t ACount) {
  // Left without a value because each branch below either assigns it or throws. A new method needs
  // a branch here and its name in IsValidOTPString.
  uint64_t key;
  if (AMethod == u"md4")
    key = GenerateKeyMD4(ASeed, APassword, ACount);
  else if (AMethod == u"md5")
    key = GenerateKeyMD5(ASeed, APassword, ACount);
  else if (AMethod == u"sha1")
    key = GenerateKeySHA1(ASeed, APassword, ACount);
  else
    throw EIdOTPUnknownMethod(RSOTPUnknownMethod);
  return ToSixWordFormat(key);
}

// The mode check comes first, so in FIPS mode this raises EIdFIPSAlgorithmNotAllowed before the
// password is hashed at all. GenerateKeyMD5 does the same.
uint64_t TIdOTPCalculator::GenerateKeyMD4(const String& ASeed, const String& APassword, int32_t ACount) {
  CheckNotFIPSMode(u"MD4");
  return GenerateKey<TIdHashMessageDigest4>(ASeed, APassword, ACount, FoldMessageDigest);
}

uint64_t TIdOTPCalculator::GenerateKeyMD5(const String& ASeed, const String& APassword, int32_t ACount) {
  CheckNotFIPSMode(u"MD5");
  // MD5 digests are 16 bytes long like those of MD4, so both share one fold.
  return GenerateKey<TIdHashMessageDigest5>(ASeed, APassword, ACount, FoldMessageDigest);
}

// Has no mode check, unlike the other two, so "otp-sha1" challenges are still answered in FIPS
// mode.
uint64_t TIdOTPCalculator::GenerateKeySHA1(const String& ASeed, const String& APassword, int32_t ACount) {
  return GenerateKey<TIdHashSHA1>(ASeed, APassword, ACount, FoldSHA1);
}

// Sixteen digits are the full width of the key, so leading zeros are kept: 0x1A gives
// 000000000000001A.
String TIdOTPCalculator::ToHex(uint64_t AKey) { return IntToHex(AKey, 16); }

// Writes the key as six dictionary words. 64 key bits and 2 parity bits make 66, which is six
// groups of 11, and 11 bits give an index from 0 to 2047, exactly the range of the dictionary. The
// dictionary's order is therefore part of the format: moving one word would change the passwords.
// Key 0 gives "A A A A A A".
String TIdOTPCalculator::ToSixWordFormat(uint64_t AKey) {
  unsigned parity = 0;
  // Adds up the 32 two-bit pairs of the key. The sum can reach 96, but only its lowest two bits
  // are used below. A key of 0x1B has the pairs 3, 2, 1 and 0 at its low end, so the sum is 6 and
  // the parity bits are 10.
  for (int i = 0; i < 64; i += 2) parity += static_cast<unsigned>((AKey >> i) & 3);
  String result;
  for (int w = 0; w < 6; ++w) {
    // Word w takes bits 11w .. 11w+10 of the 66-bit string key + parity.
    const int first = 11 * w;
    uint32_t index = 0;
    // Bits are numbered from the top of the key, so bit 0 is its most significant one. The last
    // word starts at 55 and takes key bits 55 to 63, then the parity bits 64 and 65.
    for (int b = first; b < first + 11; ++b) {
      // At b = 64 the shift is 1 and at b = 65 it is 0, so the higher parity bit comes first. The
      // test on b also keeps 63 - b from going negative, which would be an undefined shift.
      const unsigned bit = b < 64 ? static_cast<unsigned>((AKey >> (63 - b)) & 1) : (parity >> (65 - b)) & 1;
      // The first bit read ends up as the highest of the 11. For key 1 the last word reads eight
      // zeros, then 1, 0 and 1, which is index 5, so the result is "A A A A A ADA".
      index = (index << 1) | bit;
    }
    // The space goes before each word but the first, so the text has five single spaces and none
    // at the end.
    if (w > 0) result += u' ';
    result += kSixWordDictionary[index];
  }
  return result;
}

}  // namespace vlk
